/*
 * Decodes a PPMd stream one byte at a time. PpmdDecoder::read starts the range decoder on its
 * first call, then calls Model::decode_symbol once per output byte until unpacked_size bytes are
 * out. The model keeps its contexts and states in one PpmdMemory block, addressed by 32-bit
 * offsets. decode_symbol codes a byte in the current context, or escapes to shorter suffix
 * contexts with the symbols already ruled out masked. The update methods then adjust frequencies
 * and, through update_model and create_successors, extend the context tree. Running out of memory
 * or text area restarts the model.
 */
#include "core/codec/ppmd.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "core/codec/ppmd_memory.h"

// PPMd variant H (Dmitry Shkarin's model) as 7z uses it: the model lives in one block of
// memory addressed by 32-bit offsets ("refs"), the memory allocator hands out units of
// 12 bytes, and a range decoder of 7z's own flavour drives it. Every choice below is the
// model's definition: a decoder must make exactly the encoder's decisions, memory
// exhaustion included.
namespace morvek::codec {
namespace {

constexpr uint32_t kMinOrder = 2;
constexpr uint32_t kMaxOrder = 64;
constexpr uint32_t kMinMemory = 1u << 11;
constexpr unsigned kMaxFreq = 124;
constexpr unsigned kIntBits = 7;
constexpr unsigned kPeriodBits = 7;
constexpr unsigned kBinScale = 1u << (kIntBits + kPeriodBits);
constexpr uint32_t kTopValue = 1u << 24;
constexpr size_t kInputBufferSize = 32 * 1024;

constexpr uint16_t kInitBinEsc[8] = {0x3CDD, 0x1F3F, 0x59BF, 0x48F3,
                                     0x64A1, 0x5ABC, 0x6632, 0x6051};
constexpr uint8_t kExpEscape[16] = {25, 14, 9, 7, 5, 5, 4, 4, 4, 3, 3, 3, 2, 2, 2, 2};

// One 12-byte unit. When num_stats is above 1, stats is the offset of an array of num_stats
// States, and summ_freq is the total the range decoder divides by: their frequencies plus an
// escape share. When num_stats is 1, the only State is stored inline over summ_freq and stats (see
// one_state). suffix is the offset of the next shorter context, 0 at the root.
struct Context {
  uint16_t num_stats;
  uint16_t summ_freq;
  uint32_t stats;
  uint32_t suffix;
};
static_assert(sizeof(Context) == kPpmdUnitSize);

// Six bytes, so two fit in a unit and one fits inline in a Context. The successor is split into
// 16-bit halves to keep 2-byte alignment; it is 0, an offset into the text area, or the offset of
// a Context.
struct State {
  uint8_t symbol;
  uint8_t freq;
  uint16_t successor_low;
  uint16_t successor_high;
};
static_assert(sizeof(State) == 6);

struct See {
  uint16_t summ;
  uint8_t shift;
  uint8_t count;
};


uint32_t successor(const State* s) {
  return uint32_t{s->successor_low} | (uint32_t{s->successor_high} << 16);
}
void set_successor(State* s, uint32_t v) {
  s->successor_low = static_cast<uint16_t>(v);
  s->successor_high = static_cast<uint16_t>(v >> 16);
}

// The static tables of the model.
struct Tables {
  // ns2indx maps a state count minus 1 to a See row; its runs end on row 24, the last row of see_.
  // ns2bsindx maps a suffix's state count minus 1 to a bin_summ_ column offset of 0, 2, 4 or 6.
  // hb2flag is 8 for bytes 0x40 and above, else 0.
  uint8_t ns2indx[256];
  uint8_t ns2bsindx[256];
  uint8_t hb2flag[256];

  Tables() {
    ns2bsindx[0] = 0 << 1;
    ns2bsindx[1] = 1 << 1;
    std::memset(ns2bsindx + 2, 2 << 1, 9);
    std::memset(ns2bsindx + 11, 3 << 1, 256 - 11);
    unsigned i = 0;
    for (; i < 3; ++i) ns2indx[i] = static_cast<uint8_t>(i);
    for (unsigned m = i, k = 1; i < 256; ++i) {
      ns2indx[i] = static_cast<uint8_t>(m);
      if (--k == 0) k = (++m) - 2;
    }
    std::memset(hb2flag, 0, 0x40);
    std::memset(hb2flag + 0x40, 8, 0x100 - 0x40);
  }
};
const Tables& tables() {
  static const Tables instance;
  return instance;
}

// 7z's range decoder over a byte source; bytes past the end of the input read as 0 and
// are counted, so a truncated stream shows up as damaged data.
class RangeDecoder {
 public:
  explicit RangeDecoder(ByteReader& source) : source_(source) {}

  // The stream opens with a byte that must be 0, then four bytes of code, which must not be all
  // ones. A source error also reads as zeros here, so callers check error() as well.
  bool init() {
    code_ = 0;
    range_ = 0xFFFFFFFF;
    if (next_byte() != 0) return false;
    for (int i = 0; i < 4; ++i) code_ = (code_ << 8) | next_byte();
    return code_ < 0xFFFFFFFF;
  }
  // Divides range by total (keeping the quotient) and returns the slot of the total the code lies
  // in; decode must then follow with that symbol's interval. Example: range 1000, total 4, code
  // 620 give range 250 and slot 2. decode(2, 1) then leaves code 120 and range 250 before
  // normalizing. On damaged input the slot can reach total or more.
  uint32_t threshold(uint32_t total) { return code_ / (range_ /= total); }
  void decode(uint32_t start, uint32_t size) {
    code_ -= start * range_;
    range_ *= size;
    normalize();
  }
  uint32_t decode_bit(uint32_t size0, uint32_t total) {
    const uint32_t bound = (range_ / total) * size0;
    uint32_t bit;
    if (code_ < bound) {
      bit = 0;
      range_ = bound;
    } else {
      bit = 1;
      code_ -= bound;
      range_ -= bound;
    }
    normalize();
    return bit;
  }

  const std::optional<platform::IoError>& error() const { return error_; }
  uint64_t overrun() const { return overrun_; }
  // The encoder's flush leaves the code at 0 once the last symbol is decoded.
  bool at_final_state() const { return code_ == 0 && overrun_ == 0; }
  // Bytes read from the source and not used yet.
  size_t buffered() const { return len_ - pos_; }

 private:
  void normalize() {
    if (range_ < kTopValue) {
      code_ = (code_ << 8) | next_byte();
      range_ <<= 8;
      if (range_ < kTopValue) {
        code_ = (code_ << 8) | next_byte();
        range_ <<= 8;
      }
    }
  }
  uint8_t next_byte() {
    if (pos_ == len_) {
      len_ = pos_ = 0;
      if (!error_) {
        auto got = source_.read(buffer_);
        if (!got) {
          error_ = got.error();
        } else {
          len_ = *got;
        }
      }
      if (len_ == 0) {
        ++overrun_;
        return 0;
      }
    }
    return buffer_[pos_++];
  }

  ByteReader& source_;
  std::vector<uint8_t> buffer_ = std::vector<uint8_t>(kInputBufferSize);
  size_t pos_ = 0;
  size_t len_ = 0;
  uint32_t range_ = 0;
  uint32_t code_ = 0;
  std::optional<platform::IoError> error_;
  uint64_t overrun_ = 0;
};

class Model {
 public:
  Model(uint32_t size, uint32_t max_order) : mem_(size), max_order_(max_order) {
    dummy_see_.shift = kPeriodBits;
    dummy_see_.summ = 0;
    dummy_see_.count = 64;
    restart();
  }

  // The next symbol, -1 at the end marker, -2 on damaged data.
  int decode_symbol(RangeDecoder& rc);

 private:
  uint32_t ref(const void* p) const { return mem_.ref(p); }
  Context* ctx(uint32_t r) const { return mem_.at<Context>(r); }
  State* stats(const Context* c) const { return mem_.at<State>(c->stats); }
  static State* one_state(Context* c) { return reinterpret_cast<State*>(&c->summ_freq); }
  Context* suffix(const Context* c) const { return ctx(c->suffix); }

  void restart();
  Context* create_successors(bool skip);
  void update_model();
  void rescale();
  // A successor above the current text pointer is a context rather than raw text. So when no
  // orders have fallen, the model moves straight to it; otherwise update_model extends the tree.
  void next_context() {
    Context* c = ctx(successor(found_state_));
    if (order_fall_ == 0 && reinterpret_cast<uint8_t*>(c) > mem_.text) {
      min_context_ = max_context_ = c;
    } else {
      update_model();
    }
  }
  void update1() {
    State* s = found_state_;
    s->freq = static_cast<uint8_t>(s->freq + 4);
    min_context_->summ_freq = static_cast<uint16_t>(min_context_->summ_freq + 4);
    if (s[0].freq > s[-1].freq) {
      std::swap(s[0], s[-1]);
      found_state_ = --s;
      if (s->freq > kMaxFreq) rescale();
    }
    next_context();
  }
  void update1_0() {
    prev_success_ = 2u * found_state_->freq > min_context_->summ_freq;
    run_length_ += static_cast<int32_t>(prev_success_);
    min_context_->summ_freq = static_cast<uint16_t>(min_context_->summ_freq + 4);
    found_state_->freq = static_cast<uint8_t>(found_state_->freq + 4);
    if (found_state_->freq > kMaxFreq) rescale();
    next_context();
  }
  void update_bin() {
    found_state_->freq = static_cast<uint8_t>(found_state_->freq + (found_state_->freq < 128 ? 1 : 0));
    prev_success_ = 1;
    ++run_length_;
    next_context();
  }
  void update2() {
    found_state_->freq = static_cast<uint8_t>(found_state_->freq + 4);
    min_context_->summ_freq = static_cast<uint16_t>(min_context_->summ_freq + 4);
    if (found_state_->freq > kMaxFreq) rescale();
    run_length_ = init_rl_;
    update_model();
  }
  // Picks a See by the unmasked count's row and a column from 0 to 15. The column adds 1 when
  // there are fewer unmasked states than the suffix's extra states, 2 when summ_freq is under 11
  // per state, 4 when masked states outnumber unmasked ones, and hi_bits_flag_. The estimate summ
  // >> shift, at least 1, is taken out of summ at once; an escape adds the whole total back.
  // Example: shift 3 and summ 80 give 10, leaving 70.
  See* make_esc_freq(unsigned num_masked, uint32_t& esc_freq) {
    const unsigned non_masked = min_context_->num_stats - num_masked;
    if (min_context_->num_stats == 256) {
      esc_freq = 1;
      return &dummy_see_;
    }
    See* see = see_[tables().ns2indx[non_masked - 1]] +
               (non_masked < unsigned{suffix(min_context_)->num_stats} - min_context_->num_stats) +
               2 * unsigned{min_context_->summ_freq < 11u * min_context_->num_stats} +
               4 * unsigned{num_masked > non_masked} + hi_bits_flag_;
    const unsigned r = see->summ >> see->shift;
    see->summ = static_cast<uint16_t>(see->summ - r);
    esc_freq = r + (r == 0);
    return see;
  }
  // Each success counts down. At 0, summ doubles and shift rises, so the estimate keeps its value
  // with one more bit of precision, and count restarts at 3 << old shift. Example: shift 3 with
  // count 4 becomes shift 4 with count 24 after four successes.
  static void see_update(See* see) {
    if (see->shift < kPeriodBits && --see->count == 0) {
      see->summ = static_cast<uint16_t>(see->summ << 1);
      see->count = static_cast<uint8_t>(3 << see->shift++);
    }
  }

  PpmdMemory mem_;
  uint32_t max_order_;
  Context* min_context_ = nullptr;
  Context* max_context_ = nullptr;
  State* found_state_ = nullptr;
  unsigned order_fall_ = 0;
  unsigned init_esc_ = 0;
  unsigned prev_success_ = 0;
  unsigned hi_bits_flag_ = 0;
  int32_t run_length_ = 0;
  int32_t init_rl_ = 0;
  // Indexed by the single state's frequency minus 1 and by a column that adds prev_success_ (1),
  // ns2bsindx (up to 6), hi_bits_flag_ (8), 2 * hb2flag (16) and the run-length sign (32), so the
  // column is at most 63.
  uint16_t bin_summ_[128][64] = {};
  See see_[25][16] = {};
  See dummy_see_ = {};
};

void Model::restart() {
  mem_.reset();

  order_fall_ = max_order_;
  // Minus the order, capped at 12, minus 1: order 6 gives -7.
  run_length_ = init_rl_ = -static_cast<int32_t>(max_order_ < 12 ? max_order_ : 12) - 1;
  prev_success_ = 0;

  mem_.hi_unit -= kPpmdUnitSize;
  min_context_ = max_context_ = reinterpret_cast<Context*>(mem_.hi_unit);
  min_context_->suffix = 0;
  min_context_->num_stats = 256;
  min_context_->summ_freq = 256 + 1;
  // found_state_ is left on symbol 0, because decode_symbol reads its symbol for hi_bits_flag_
  // before any byte is decoded.
  found_state_ = reinterpret_cast<State*>(mem_.lo_unit);
  mem_.lo_unit += PpmdMemory::u2b(256 / 2);
  min_context_->stats = ref(found_state_);
  for (unsigned i = 0; i < 256; ++i) {
    State* s = &found_state_[i];
    s->symbol = static_cast<uint8_t>(i);
    s->freq = 1;
    set_successor(s, 0);
  }
  for (unsigned i = 0; i < 128; ++i) {
    for (unsigned k = 0; k < 8; ++k) {
      const auto value = static_cast<uint16_t>(kBinScale - kInitBinEsc[k] / (i + 2));
      for (unsigned m = 0; m < 64; m += 8) bin_summ_[i][k + m] = value;
    }
  }
  for (unsigned i = 0; i < 25; ++i) {
    for (unsigned k = 0; k < 16; ++k) {
      See& s = see_[i][k];
      s.shift = kPeriodBits - 4;
      s.summ = static_cast<uint16_t>((5 * i + 10) << s.shift);
      s.count = 4;
    }
  }
}

// Walks the suffix chain while each suffix's state for the found symbol still points at the same
// text position, collecting those states. It then builds one single-state context per collected
// state, shortest first; each predicts the byte at up_branch with successor up_branch + 1. Each
// collected state is pointed at its new context. With skip, found_state_ is left out. Returns the
// longest new context, the existing one when nothing was collected, or null on exhausted memory.
Context* Model::create_successors(bool skip) {
  Context* c = min_context_;
  const uint32_t up_branch = successor(found_state_);
  State* ps[kMaxOrder];
  unsigned num_ps = 0;
  if (!skip) ps[num_ps++] = found_state_;
  while (c->suffix != 0) {
    c = suffix(c);
    State* s;
    if (c->num_stats != 1) {
      for (s = stats(c); s->symbol != found_state_->symbol; ++s) {
      }
    } else {
      s = one_state(c);
    }
    const uint32_t succ = successor(s);
    if (succ != up_branch) {
      c = ctx(succ);
      if (num_ps == 0) return c;
      break;
    }
    ps[num_ps++] = s;
  }
  State up_state;
  up_state.symbol = mem_.base[up_branch];
  set_successor(&up_state, up_branch + 1);
  // The new state's frequency comes from the symbol's share in c. It is copied from a single
  // state; otherwise it comes from cf = freq - 1 against s0, the rest of the total. Examples: cf 3
  // with s0 10 gives 2; cf 10 with s0 5 gives 1 + 34 / 10 = 4.
  if (c->num_stats == 1) {
    up_state.freq = one_state(c)->freq;
  } else {
    State* s;
    for (s = stats(c); s->symbol != up_state.symbol; ++s) {
    }
    const uint32_t cf = s->freq - 1u;
    const uint32_t s0 = c->summ_freq - c->num_stats - cf;
    up_state.freq = static_cast<uint8_t>(
        1 + ((2 * cf <= s0) ? (5 * cf > s0) : ((2 * cf + 3 * s0 - 1) / (2 * s0))));
  }
  do {
    Context* c1;
    if (mem_.hi_unit != mem_.lo_unit) {
      mem_.hi_unit -= kPpmdUnitSize;
      c1 = reinterpret_cast<Context*>(mem_.hi_unit);
    } else if (mem_.free_list[0] != 0) {
      c1 = static_cast<Context*>(mem_.remove_node(0));
    } else {
      c1 = static_cast<Context*>(mem_.alloc_units_rare(0));
      if (c1 == nullptr) return nullptr;
    }
    c1->num_stats = 1;
    *one_state(c1) = up_state;
    c1->suffix = ref(c);
    set_successor(ps[--num_ps], ref(c1));
    c = c1;
  } while (num_ps != 0);
  return c;
}

// Credits a low-frequency symbol in the suffix context too. It then gives a new state for the
// symbol to every longer context that escaped past it, and makes the successor both min_context_
// and max_context_. Any allocation failure, or the text area reaching the units, restarts the
// model and ends the call.
void Model::update_model() {
  uint32_t f_successor = successor(found_state_);
  if (found_state_->freq < kMaxFreq / 4 && min_context_->suffix != 0) {
    Context* c = suffix(min_context_);
    if (c->num_stats == 1) {
      State* s = one_state(c);
      if (s->freq < 32) ++s->freq;
    } else {
      State* s = stats(c);
      if (s->symbol != found_state_->symbol) {
        do {
          ++s;
        } while (s->symbol != found_state_->symbol);
        if (s[0].freq >= s[-1].freq) {
          std::swap(s[0], s[-1]);
          --s;
        }
      }
      if (s->freq < kMaxFreq - 9) {
        s->freq = static_cast<uint8_t>(s->freq + 2);
        c->summ_freq = static_cast<uint16_t>(c->summ_freq + 2);
      }
    }
  }

  if (order_fall_ == 0) {
    min_context_ = max_context_ = create_successors(true);
    if (min_context_ == nullptr) {
      restart();
      return;
    }
    set_successor(found_state_, ref(min_context_));
    return;
  }

  *mem_.text++ = found_state_->symbol;
  uint32_t succ = ref(mem_.text);
  if (mem_.text >= mem_.units_start) {
    restart();
    return;
  }
  // An offset no greater than the text position is raw text, not a context.
  if (f_successor != 0) {
    if (f_successor <= succ) {  // still a pointer into the text: make real contexts
      Context* cs = create_successors(false);
      if (cs == nullptr) {
        restart();
        return;
      }
      f_successor = ref(cs);
    }
    // Once the fall reaches 0, new states point to the successor context itself. The text byte
    // just written is taken back when the longest and coding contexts differ.
    if (--order_fall_ == 0) {
      succ = f_successor;
      mem_.text -= (max_context_ != min_context_);
    }
  } else {
    set_successor(found_state_, succ);
    f_successor = ref(min_context_);
  }

  const unsigned ns = min_context_->num_stats;
  const uint32_t s0 = min_context_->summ_freq - ns - (found_state_->freq - 1u);
  for (Context* c = max_context_; c != min_context_; c = suffix(c)) {
    const unsigned ns1 = c->num_stats;
    if (ns1 != 1) {
      if ((ns1 & 1) == 0) {
        // The stats array is full: grow it by one unit.
        const unsigned old_nu = ns1 >> 1;
        // An array of ns1 states fills ns1 / 2 units, and it moves only when one more unit changes
        // size class. Example: 4 states (2 units) move to a 3-unit block, while 10 states (5
        // units) already sit in a 6-unit class and stay put.
        const unsigned i = mem_.u2i(old_nu);
        if (i != mem_.u2i(old_nu + 1)) {
          void* p = mem_.alloc_units(i + 1);
          if (p == nullptr) {
            restart();
            return;
          }
          void* old_ptr = stats(c);
          std::memcpy(p, old_ptr, PpmdMemory::u2b(old_nu));
          mem_.insert_node(old_ptr, i);
          c->stats = ref(p);
        }
      }
      c->summ_freq = static_cast<uint16_t>(
          c->summ_freq + (2 * ns1 < ns) + 2 * ((4 * ns1 <= ns) & (c->summ_freq <= 8 * ns1)));
    } else {
      auto* s = static_cast<State*>(mem_.alloc_units(0));
      if (s == nullptr) {
        restart();
        return;
      }
      *s = *one_state(c);
      c->stats = ref(s);
      if (s->freq < kMaxFreq / 4 - 1) {
        s->freq = static_cast<uint8_t>(s->freq << 1);
      } else {
        s->freq = kMaxFreq - 4;
      }
      c->summ_freq = static_cast<uint16_t>(s->freq + init_esc_ + (ns > 3));
    }
    // The new frequency, 1 to 7, scales the found frequency by this context's total against s0 +
    // total. Example: found freq 2, total 10 and s0 20 give cf 64 against 180, so the frequency is
    // 1 + 1 + 0 = 2 and the total gains 3.
    uint32_t cf = 2u * found_state_->freq * (c->summ_freq + 6u);
    const uint32_t sf = s0 + c->summ_freq;
    if (cf < 6 * sf) {
      cf = 1 + (cf > sf) + (cf >= 4 * sf);
      c->summ_freq = static_cast<uint16_t>(c->summ_freq + 3);
    } else {
      cf = 4 + (cf >= 9 * sf) + (cf >= 12 * sf) + (cf >= 15 * sf);
      c->summ_freq = static_cast<uint16_t>(c->summ_freq + cf);
    }
    State* s = stats(c) + ns1;
    set_successor(s, succ);
    s->symbol = found_state_->symbol;
    s->freq = static_cast<uint8_t>(cf);
    c->num_stats = static_cast<uint16_t>(ns1 + 1);
  }
  max_context_ = min_context_ = ctx(f_successor);
}

void Model::rescale() {
  State* first = stats(min_context_);
  State* s = found_state_;
  // The found state moves to the front.
  if (s != first) {
    const State tmp = *s;
    for (; s != first; --s) s[0] = s[-1];
    *s = tmp;
  }
  unsigned esc_freq = min_context_->summ_freq - s->freq;
  s->freq = static_cast<uint8_t>(s->freq + 4);
  // Outside the longest context, halving rounds up, so no state drops to 0. At order_fall_ 0, a
  // frequency of 1 halves to 0 and that state is removed below.
  const unsigned adder = order_fall_ != 0;
  s->freq = static_cast<uint8_t>((s->freq + adder) >> 1);
  unsigned sum_freq = s->freq;

  unsigned i = min_context_->num_stats - 1u;
  do {
    esc_freq -= (++s)->freq;
    s->freq = static_cast<uint8_t>((s->freq + adder) >> 1);
    sum_freq += s->freq;
    if (s[0].freq > s[-1].freq) {
      State* s1 = s;
      const State tmp = *s1;
      do {
        s1[0] = s1[-1];
      } while (--s1 != first && tmp.freq > s1[-1].freq);
      *s1 = tmp;
    }
  } while (--i);

  if (s->freq == 0) {
    const unsigned num_stats = min_context_->num_stats;
    do {
      ++i;
    } while ((--s)->freq == 0);
    esc_freq += i;
    min_context_->num_stats = static_cast<uint16_t>(min_context_->num_stats - i);
    // With one state left, its frequency is halved, rounding up, once per halving of the escape
    // share until that share is 1 or less: freq 40 with escape 6 ends at 10. The array is then
    // freed and the state moves inline.
    if (min_context_->num_stats == 1) {
      State tmp = *first;
      do {
        tmp.freq = static_cast<uint8_t>(tmp.freq - (tmp.freq >> 1));
        esc_freq >>= 1;
      } while (esc_freq > 1);
      mem_.insert_node(first, mem_.u2i((num_stats + 1) >> 1));
      *(found_state_ = one_state(min_context_)) = tmp;
      return;
    }
    const unsigned n0 = (num_stats + 1) >> 1;
    const unsigned n1 = (min_context_->num_stats + 1u) >> 1;
    if (n0 != n1) min_context_->stats = ref(mem_.shrink_units(first, n0, n1));
  }
  min_context_->summ_freq = static_cast<uint16_t>(sum_freq + esc_freq - (esc_freq >> 1));
  found_state_ = stats(min_context_);
}

// Decodes in three stages. A multi-state context is decoded by cumulative frequency, or a
// one-state context by one binary decision. After an escape, successive suffix contexts are tried
// with every symbol already ruled out masked. Each hit calls its update method, which moves to the
// next context. An escape from the root returns -1; a slot outside the total returns -2.
int Model::decode_symbol(RangeDecoder& rc) {
  const Tables& t = tables();
  int8_t char_mask[256];
  if (min_context_->num_stats != 1) {
    State* s = stats(min_context_);
    uint32_t count = rc.threshold(min_context_->summ_freq);
    uint32_t hi_cnt = s->freq;
    if (count < hi_cnt) {
      rc.decode(0, s->freq);
      found_state_ = s;
      const uint8_t symbol = s->symbol;
      update1_0();
      return symbol;
    }
    prev_success_ = 0;
    unsigned i = min_context_->num_stats - 1u;
    do {
      if ((hi_cnt += (++s)->freq) > count) {
        rc.decode(hi_cnt - s->freq, s->freq);
        found_state_ = s;
        const uint8_t symbol = s->symbol;
        update1();
        return symbol;
      }
    } while (--i);
    if (count >= min_context_->summ_freq) return -2;
    hi_bits_flag_ = t.hb2flag[found_state_->symbol];
    rc.decode(hi_cnt, min_context_->summ_freq - hi_cnt);
    std::memset(char_mask, -1, sizeof char_mask);
    char_mask[s->symbol] = 0;
    i = min_context_->num_stats - 1u;
    do {
      char_mask[(--s)->symbol] = 0;
    } while (--i);
  } else {
    State* one = one_state(min_context_);
    hi_bits_flag_ = t.hb2flag[found_state_->symbol];
    // (run_length_ >> 26) & 0x20 keeps only the sign bit, which is 32 while run_length_ is
    // negative.
    uint16_t* prob =
        &bin_summ_[one->freq - 1u][prev_success_ + t.ns2bsindx[suffix(min_context_)->num_stats - 1u] +
                                   hi_bits_flag_ + 2 * t.hb2flag[one->symbol] +
                                   ((static_cast<uint32_t>(run_length_) >> 26) & 0x20)];
    if (rc.decode_bit(*prob, kBinScale) == 0) {
      *prob = static_cast<uint16_t>(*prob + (1u << kIntBits) - ((*prob + (1u << (kPeriodBits - 2))) >> kPeriodBits));
      found_state_ = one;
      const uint8_t symbol = one->symbol;
      update_bin();
      return symbol;
    }
    *prob = static_cast<uint16_t>(*prob - ((*prob + (1u << (kPeriodBits - 2))) >> kPeriodBits));
    init_esc_ = kExpEscape[*prob >> 10];
    std::memset(char_mask, -1, sizeof char_mask);
    char_mask[one->symbol] = 0;
    prev_success_ = 0;
  }
  for (;;) {
    State* ps[256];
    const unsigned num_masked = min_context_->num_stats;
    do {
      ++order_fall_;
      if (min_context_->suffix == 0) return -1;
      min_context_ = suffix(min_context_);
    } while (min_context_->num_stats == num_masked);
    uint32_t hi_cnt = 0;
    State* s = stats(min_context_);
    unsigned i = 0;
    const unsigned num = min_context_->num_stats - num_masked;
    // Gathers the unmasked states without branching. k is -1 or 0, so freq & k adds only unmasked
    // frequencies, and i advances only for them, which lets a masked state's slot be overwritten.
    do {
      const int k = char_mask[s->symbol];
      hi_cnt += s->freq & static_cast<unsigned>(k);
      ps[i] = s++;
      i -= static_cast<unsigned>(k);
    } while (i != num);

    uint32_t freq_sum;
    See* see = make_esc_freq(num_masked, freq_sum);
    freq_sum += hi_cnt;
    const uint32_t count = rc.threshold(freq_sum);
    if (count < hi_cnt) {
      State** pps = ps;
      for (hi_cnt = 0; (hi_cnt += (*pps)->freq) <= count; ++pps) {
      }
      s = *pps;
      rc.decode(hi_cnt - s->freq, s->freq);
      see_update(see);
      found_state_ = s;
      const uint8_t symbol = s->symbol;
      update2();
      return symbol;
    }
    if (count >= freq_sum) return -2;
    rc.decode(hi_cnt, freq_sum - hi_cnt);
    see->summ = static_cast<uint16_t>(see->summ + freq_sum);
    do {
      char_mask[ps[--i]->symbol] = 0;
    } while (i != 0);
  }
}

}  // namespace

struct PpmdDecoder::State {
  State(ByteReader& source, uint32_t memory, uint32_t order) : rc(source), model(memory, order) {}
  RangeDecoder rc;
  Model model;
  uint64_t remaining = 0;
  bool started = false;
};

PpmdDecoder::PpmdDecoder(std::unique_ptr<State> state) : state_(std::move(state)) {}
PpmdDecoder::~PpmdDecoder() = default;

std::expected<std::unique_ptr<PpmdDecoder>, platform::IoError> PpmdDecoder::create(
    ByteReader& source, std::span<const uint8_t> properties, uint64_t unpacked_size) {
  // Five bytes: the order, then the memory size little-endian. For example, 06 00 00 00 01 means
  // order 6 and 16 MiB.
  if (properties.size() != 5) return std::unexpected(codec_error("propiedades PPMd no válidas"));
  const uint32_t order = properties[0];
  const uint32_t memory = uint32_t{properties[1]} | uint32_t{properties[2]} << 8 |
                          uint32_t{properties[3]} << 16 | uint32_t{properties[4]} << 24;
  if (order < kMinOrder || order > kMaxOrder || memory < kMinMemory) {
    return std::unexpected(codec_error("propiedades PPMd no válidas"));
  }
  if (memory > kPpmdMaxMemory) {
    return std::unexpected(codec_error("PPMd pide más memoria de la permitida"));
  }
  auto state = std::make_unique<State>(source, memory, order);
  state->remaining = unpacked_size;
  return std::unique_ptr<PpmdDecoder>(new PpmdDecoder(std::move(state)));
}

std::expected<size_t, platform::IoError> PpmdDecoder::read(std::span<uint8_t> out) {
  State& s = *state_;
  if (!s.started) {
    s.started = true;
    if (!s.rc.init()) {
      if (s.rc.error()) return std::unexpected(*s.rc.error());
      return std::unexpected(codec_error("datos PPMd dañados"));
    }
  }
  const size_t want = static_cast<size_t>(std::min<uint64_t>(out.size(), s.remaining));
  for (size_t i = 0; i < want; ++i) {
    const int symbol = s.model.decode_symbol(s.rc);
    if (s.rc.error()) return std::unexpected(*s.rc.error());
    // A few bytes past the end are normal for the range coder; many mean a cut stream.
    if (symbol < 0 || s.rc.overrun() > 4) {
      return std::unexpected(codec_error("datos PPMd dañados"));
    }
    out[i] = static_cast<uint8_t>(symbol);
  }
  s.remaining -= want;
  return want;
}

std::expected<InputEnd, platform::IoError> PpmdDecoder::end_of_input() {
  State& s = *state_;
  if (s.remaining > 0) return InputEnd{false, s.rc.buffered()};
  // An empty output still has the range coder's first bytes.
  const bool started = std::exchange(s.started, true) || s.rc.init();
  if (s.rc.error()) return std::unexpected(*s.rc.error());
  // started is false only when init ran here and failed, which is not a proper end.
  return InputEnd{started && s.rc.at_final_state(), s.rc.buffered()};
}

}  // namespace morvek::codec
