/*
 * Rebuilds x86 code from the four BCJ2 streams. Each main-stream byte is copied out; after each
 * E8, E9 or 0F 8x opcode, one range-coded bit says whether its four address bytes were moved into
 * the call stream (E8) or the jump stream (the others). When set, the big-endian absolute target
 * is read from that stream, turned back into a displacement relative to the end of the four bytes,
 * and handed out little-endian through `pending`, possibly across several read calls. State holds
 * the four buffered sources, the range coder and 258 adaptive probabilities: one per preceding
 * byte for E8, one for E9 and one for Jcc.
 */
#include "core/codec/bcj2.h"

#include <array>
#include <optional>
#include <vector>

namespace morvek::codec {
namespace {

constexpr size_t kSourceBuffer = 16 * 1024;
// The range coder shifts in one more input byte whenever its range drops below 2^24.
constexpr uint32_t kTopValue = 1u << 24;
// Probabilities are out of 2048 and start at 1024; each update moves them 1/32 of the way toward
// the side just seen.
constexpr uint32_t kModelBits = 11;
constexpr uint32_t kModelTotal = 1u << kModelBits;
constexpr uint32_t kMoveBits = 5;

platform::IoError truncated() { return codec_error("datos BCJ2 truncados"); }

// One input read a byte at a time through a buffer.
class ByteSource {
 public:
  explicit ByteSource(ByteReader& reader) : reader_(reader) {}

  // The next byte, or none at the end of the input.
  std::expected<std::optional<uint8_t>, platform::IoError> next() {
    // The buffer is refilled only when emptied. A read of 0 leaves pos_ equal to len_, so every
    // later call reads again and reports the end again.
    if (pos_ == len_) {
      auto got = reader_.read(buffer_);
      if (!got) return std::unexpected(got.error());
      if (*got == 0) return std::optional<uint8_t>();
      pos_ = 0;
      len_ = *got;
    }
    return buffer_[pos_++];
  }

  std::expected<uint8_t, platform::IoError> next_required() {
    auto byte = next();
    if (!byte) return std::unexpected(byte.error());
    if (!*byte) return std::unexpected(truncated());
    return **byte;
  }

  // Bytes read from the input and not taken yet.
  size_t buffered() const { return len_ - pos_; }

 private:
  ByteReader& reader_;
  std::vector<uint8_t> buffer_ = std::vector<uint8_t>(kSourceBuffer);
  size_t pos_ = 0;
  size_t len_ = 0;
};

// A CALL/JMP opcode, or the second byte of a conditional near jump (0F 8x).
bool is_jump(uint8_t previous, uint8_t byte) {
  return (byte & 0xFE) == 0xE8 || (previous == 0x0F && (byte & 0xF0) == 0x80);
}

}  // namespace

struct Bcj2Decoder::State {
  State(ByteReader& main_in, ByteReader& call_in, ByteReader& jump_in, ByteReader& rc_in)
      : main(main_in), call(call_in), jump(jump_in), rc(rc_in) {}

  ByteSource main, call, jump, rc;
  uint64_t remaining = 0;
  uint32_t position = 0;  // bytes produced, as the encoder counted them (modulo 2^32)
  uint8_t previous = 0;
  std::array<uint16_t, 2 + 256> probabilities{};
  uint32_t range = 0xFFFFFFFF;
  uint32_t code = 0;
  bool started = false;

  // The range coder's first five bytes.
  std::expected<void, platform::IoError> start() {
    started = true;
    // Five bytes are shifted into a 32-bit code, so the first of them leaves no trace in it.
    for (int i = 0; i < 5; ++i) {
      auto byte = rc.next_required();
      if (!byte) return std::unexpected(byte.error());
      code = (code << 8) | *byte;
    }
    return {};
  }
  std::array<uint8_t, 4> pending{};  // converted address bytes not yet handed out
  size_t pending_pos = 4;

  std::expected<bool, platform::IoError> decode_bit(uint16_t& probability) {
    // Splits the range by the probability of a 0 bit: with range 0xFFFFFFFF and probability 1024,
    // bound = 0x1FFFFF * 1024 = 0x7FFFFC00.
    const uint32_t bound = (range >> kModelBits) * probability;
    bool bit;
    // A 0 bit keeps the lower part and raises the probability, e.g. 1024 + (1024 >> 5) = 1056; a 1
    // bit keeps the upper part and lowers it to 1024 - 32 = 992.
    if (code < bound) {
      range = bound;
      probability = static_cast<uint16_t>(probability + ((kModelTotal - probability) >> kMoveBits));
      bit = false;
    } else {
      range -= bound;
      code -= bound;
      probability = static_cast<uint16_t>(probability - (probability >> kMoveBits));
      bit = true;
    }
    if (range < kTopValue) {
      auto byte = rc.next_required();
      if (!byte) return std::unexpected(byte.error());
      range <<= 8;
      code = (code << 8) | *byte;
    }
    return bit;
  }
};

Bcj2Decoder::Bcj2Decoder(std::unique_ptr<State> state) : state_(std::move(state)) {}
Bcj2Decoder::~Bcj2Decoder() = default;

std::unique_ptr<Bcj2Decoder> Bcj2Decoder::create(ByteReader& main, ByteReader& call,
                                                 ByteReader& jump, ByteReader& range_coder,
                                                 uint64_t unpacked_size) {
  auto state = std::make_unique<State>(main, call, jump, range_coder);
  state->remaining = unpacked_size;
  // Every context starts at even odds, 1024 of 2048.
  state->probabilities.fill(kModelTotal >> 1);
  return std::unique_ptr<Bcj2Decoder>(new Bcj2Decoder(std::move(state)));
}

std::expected<size_t, platform::IoError> Bcj2Decoder::read(std::span<uint8_t> out) {
  State& s = *state_;
  if (!s.started) {
    if (auto started = s.start(); !started) return std::unexpected(started.error());
  }
  size_t n = 0;
  while (n < out.size() && s.remaining > 0) {
    // Address bytes left over from a conversion come first, so a displacement split across two
    // calls continues where it stopped; they count toward `remaining` and `position` like any
    // other output byte.
    if (s.pending_pos < 4) {
      out[n++] = s.pending[s.pending_pos++];
      --s.remaining;
      ++s.position;
      continue;
    }
    auto next = s.main.next_required();
    if (!next) return std::unexpected(next.error());
    const uint8_t byte = *next;
    out[n++] = byte;
    --s.remaining;
    ++s.position;
    // A jump opcode that is the last output byte gets no decoded bit, since no address follows it
    // to convert.
    if (!is_jump(s.previous, byte) || s.remaining == 0) {
      s.previous = byte;
      continue;
    }
    // E8 chooses its probability by the byte before it; E9 uses slot 256 and the 0F 8x conditional
    // jumps slot 257.
    uint16_t& probability = byte == 0xE8   ? s.probabilities[s.previous]
                            : byte == 0xE9 ? s.probabilities[256]
                                           : s.probabilities[257];
    auto converted = s.decode_bit(probability);
    if (!converted) return std::unexpected(converted.error());
    // An unconverted opcode becomes `previous`, so, for example, a 0F followed by 0F 85 is still
    // recognised.
    if (!*converted) {
      s.previous = byte;
      continue;
    }
    ByteSource& addresses = byte == 0xE8 ? s.call : s.jump;
    uint32_t target = 0;
    for (int i = 0; i < 4; ++i) {
      auto b = addresses.next_required();
      if (!b) return std::unexpected(b.error());
      target = (target << 8) | *b;
    }
    // `position` already counts the opcode, so the displacement is taken from the address after
    // the four bytes: with position 100 and target 0x1000, relative = 0x1000 - 104 = 0xF9C, handed
    // out as 9C 0F 00 00.
    const uint32_t relative = target - (s.position + 4);
    for (int i = 0; i < 4; ++i) s.pending[i] = static_cast<uint8_t>(relative >> (8 * i));
    s.pending_pos = 0;
    // `previous` becomes the last displacement byte now, because the pending bytes handed out
    // later do not update it.
    s.previous = static_cast<uint8_t>(relative >> 24);
  }
  return n;
}

std::expected<InputEnd, platform::IoError> Bcj2Decoder::end_of_input() {
  State& s = *state_;
  // An empty output still has the range coder's first bytes.
  if (!s.started) {
    if (auto started = s.start(); !started) return std::unexpected(started.error());
  }
  // Read-ahead from all four inputs counts as unused, since each source buffers independently.
  const uint64_t unused =
      s.main.buffered() + s.call.buffered() + s.jump.buffered() + s.rc.buffered();
  // The stream ended cleanly only when every byte was produced and the code is back at 0.
  return InputEnd{s.remaining == 0 && s.code == 0, unused};
}

}  // namespace morvek::codec
