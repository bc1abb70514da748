/*
 * Implements the seven branch converters on a byte span: each looks for its architecture's call or
 * branch encoding and adds (encoding) or subtracts (decoding) the instruction's address from the
 * displacement, wrapping modulo 2^32. Each returns how many leading bytes are final, and
 * convert_branches dispatches by filter. BranchFilterDecoder runs the decoding direction as a
 * stream over a 64 KiB buffer where [start, converted) is ready to hand out, [converted, filled)
 * is read but not yet final, and `position` is the address of buffer[0]. Only the x86 converter
 * keeps memory between pieces, packed into one 64-bit value.
 */
#include "core/codec/branch_filters.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace morvek::codec {
namespace {

constexpr size_t kBufferSize = 64 * 1024;

// Byte-wise loads and stores, so results are the same on any host byte order and at any alignment.
uint32_t load_le32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
void store_le32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t load_be32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}
void store_be32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

// x86 CALL (E8) and JMP (E9) with a 32-bit displacement. The filter remembers which of
// the last bytes looked like opcodes so that it does not convert inside an instruction it
// already converted; that memory (`mask`, `previous`) crosses pieces.
bool is_address_top_byte(uint8_t b) { return b == 0x00 || b == 0xFF; }

// `state` packs the position of the last opcode seen in its low 32 bits and the mask in its high
// 32. The scan stops 5 bytes before the end because an opcode needs its four displacement bytes,
// so the returned index may leave up to four trailing bytes unfinished for the next piece.
size_t convert_x86(std::span<uint8_t> data, uint32_t position, bool encoding, uint64_t& state) {
  static constexpr bool kAllowed[8] = {true, true, true, false, true, false, false, false};
  static constexpr uint32_t kBitNumber[8] = {0, 1, 2, 2, 3, 3, 3, 3};
  uint32_t previous = static_cast<uint32_t>(state);
  uint32_t mask = static_cast<uint32_t>(state >> 32);
  // Fewer than 5 bytes can hold no whole instruction: nothing is final and the state stays as it
  // was.
  if (data.size() < 5) return 0;
  // An opcode seen more than 5 bytes before this piece is treated as exactly 5 back. With the
  // initial state (previous -5) and position 0, the difference is 5, so nothing changes; an opcode
  // at i = 0 then has distance 5 and any later one a distance above 5.
  if (position - previous > 5) previous = position - 5;
  uint8_t* buf = data.data();
  const size_t limit = data.size() - 5;
  size_t i = 0;
  while (i <= limit) {
    if (buf[i] != 0xE8 && buf[i] != 0xE9) {
      ++i;
      continue;
    }
    const uint32_t here = position + static_cast<uint32_t>(i);
    // Mask bits record recent opcodes that were not converted; each byte of distance shifts them
    // left once, dropping bits 3 and 7 first. For example, mask 1 over a distance of 2 becomes 4,
    // and anything farther than 5 bytes clears the mask.
    const uint32_t distance = here - previous;
    previous = here;
    if (distance > 5) {
      mask = 0;
    } else {
      for (uint32_t k = 0; k < distance; ++k) mask = (mask & 0x77) << 1;
    }
    uint8_t top = buf[i + 4];
    // Converts only when the displacement's top byte is 00 or FF, the pattern of recent opcodes in
    // mask bits 1-3 is allowed by kAllowed, and no bit above 4 is set.
    if (is_address_top_byte(top) && kAllowed[(mask >> 1) & 7] && (mask >> 1) < 0x10) {
      uint32_t source = load_le32(buf + i + 1);
      uint32_t target = 0;
      // When the mask marks an earlier nearby opcode, the target byte chosen by kBitNumber must
      // not be 00 or FF; if it is, source becomes target with its low bits inverted and the
      // conversion is repeated.
      for (;;) {
        target = encoding ? source + (here + 5) : source - (here + 5);
        if (mask == 0) break;
        const uint32_t bit = kBitNumber[mask >> 1];
        if (!is_address_top_byte(static_cast<uint8_t>(target >> (24 - bit * 8)))) break;
        source = target ^ ((1u << (32 - bit * 8)) - 1);
      }
      // Bits 24-31 are filled from bit 24, so the stored top byte is always 00 or FF: 0x01234567
      // becomes 0xFF234567.
      target = (target & 0x00FFFFFF) | ((0u - ((target >> 24) & 1)) << 24);
      store_le32(buf + i + 1, target);
      // The four displacement bytes are skipped and the opcode memory is cleared after a
      // conversion.
      i += 5;
      mask = 0;
    } else {
      ++i;
      // Bit 0 marks an opcode that was left alone; bit 4 notes that its top byte still looked like
      // an address.
      mask |= 1;
      if (is_address_top_byte(top)) mask |= 0x10;
    }
  }
  state = uint64_t{previous} | uint64_t{mask} << 32;
  return i;
}

// Matches ARM words whose top byte is EB, then adds or subtracts the instruction address + 8 from
// the 24-bit word offset scaled to bytes. Only the low three bytes are rewritten, so the result
// keeps 24 bits. Example: at position 0x1000 with field 0x000010, encoding gives (0x40 + 0x1008)
// >> 2 = 0x412.
size_t convert_arm(std::span<uint8_t> data, uint32_t position, bool encoding) {
  size_t i = 0;
  for (; i + 4 <= data.size(); i += 4) {
    uint8_t* p = data.data() + i;
    if (p[3] != 0xEB) continue;  // BL
    const uint32_t source = (uint32_t{p[2]} << 16 | uint32_t{p[1]} << 8 | p[0]) << 2;
    const uint32_t pc = position + static_cast<uint32_t>(i) + 8;
    const uint32_t target = (encoding ? source + pc : source - pc) >> 2;
    p[0] = static_cast<uint8_t>(target);
    p[1] = static_cast<uint8_t>(target >> 8);
    p[2] = static_cast<uint8_t>(target >> 16);
  }
  return i;
}

size_t convert_arm_thumb(std::span<uint8_t> data, uint32_t position, bool encoding) {
  size_t i = 0;
  // Advances by halfwords, but after a match `i += 2` together with the loop step skips the whole
  // 4-byte pair.
  for (; i + 4 <= data.size(); i += 2) {
    uint8_t* p = data.data() + i;
    // The pair carries a 22-bit halfword offset split 11/11 across the two halfwords, relative to
    // the instruction address + 4.
    if ((p[1] & 0xF8) != 0xF0 || (p[3] & 0xF8) != 0xF8) continue;  // BL pair
    const uint32_t source =
        ((uint32_t{p[1]} & 7) << 19 | uint32_t{p[0]} << 11 | (uint32_t{p[3]} & 7) << 8 | p[2]) << 1;
    const uint32_t pc = position + static_cast<uint32_t>(i) + 4;
    const uint32_t target = (encoding ? source + pc : source - pc) >> 1;
    p[1] = static_cast<uint8_t>(0xF0 | ((target >> 19) & 7));
    p[0] = static_cast<uint8_t>(target >> 11);
    p[3] = static_cast<uint8_t>(0xF8 | ((target >> 8) & 7));
    p[2] = static_cast<uint8_t>(target);
    i += 2;
  }
  return i;
}

size_t convert_powerpc(std::span<uint8_t> data, uint32_t position, bool encoding) {
  size_t i = 0;
  for (; i + 4 <= data.size(); i += 4) {
    uint8_t* p = data.data() + i;
    // Big-endian words with primary opcode 18 (top six bits 0x12); the stored word sets that
    // opcode again (0x48000000) and the LK bit.
    if ((p[0] >> 2) != 0x12 || (p[3] & 3) != 1) continue;  // "bl" with AA=0, LK=1
    const uint32_t source = load_be32(p) & 0x03FFFFFC;
    const uint32_t pc = position + static_cast<uint32_t>(i);
    const uint32_t target = encoding ? source + pc : source - pc;
    store_be32(p, 0x48000000 | (target & 0x03FFFFFF) | 1);
  }
  return i;
}

size_t convert_sparc(std::span<uint8_t> data, uint32_t position, bool encoding) {
  size_t i = 0;
  for (; i + 4 <= data.size(); i += 4) {
    uint8_t* p = data.data() + i;
    // Accepts the CALL format (top bits 01) only when the next two bits match the sign, so the
    // displacement is within 22 bits either way.
    if (!((p[0] == 0x40 && (p[1] & 0xC0) == 0x00) || (p[0] == 0x7F && (p[1] & 0xC0) == 0xC0))) {
      continue;  // CALL with a displacement that fits 22 bits
    }
    const uint32_t source = load_be32(p) << 2;
    const uint32_t pc = position + static_cast<uint32_t>(i);
    uint32_t target = (encoding ? source + pc : source - pc) >> 2;
    // Sign-extends the result from bit 22 into bits 22-29 and puts the CALL opcode bits
    // (0x40000000) back on top.
    target = (((0u - ((target >> 22) & 1)) << 22) & 0x3FFFFFFF) | (target & 0x3FFFFF) | 0x40000000;
    store_be32(p, target);
  }
  return i;
}

// A 16-byte bundle has a 5-bit template and three 41-bit slots starting at bits 5, 46 and 87. Each
// branch-capable slot is read as the 6 bytes from its first byte, shifted right by its bit offset;
// slot 2, for example, is byte 10 with shift 7, which stays inside the bundle.
size_t convert_ia64(std::span<uint8_t> data, uint32_t position, bool encoding) {
  // Which of the three 41-bit slots of a 16-byte bundle can hold a branch, by template.
  static constexpr uint32_t kBranchSlots[32] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                                0, 0, 0, 0, 0, 4, 4, 6, 6, 0, 0,
                                                7, 7, 4, 4, 0, 0, 4, 4, 0, 0};
  size_t i = 0;
  for (; i + 16 <= data.size(); i += 16) {
    uint8_t* bundle = data.data() + i;
    const uint32_t slots = kBranchSlots[bundle[0] & 0x1F];
    for (uint32_t slot = 0, bit = 5; slot < 3; ++slot, bit += 41) {
      if (((slots >> slot) & 1) == 0) continue;
      const uint32_t byte = bit >> 3;
      const uint32_t shift = bit & 7;
      uint64_t raw = 0;
      for (uint32_t j = 0; j < 6; ++j) raw |= uint64_t{bundle[byte + j]} << (8 * j);
      uint64_t instruction = raw >> shift;
      // Requires opcode 5 in bits 37-40 and zero in bits 9-11; the 21-bit offset is bits 13-32
      // plus the sign in bit 36, in 16-byte bundles.
      if (((instruction >> 37) & 0xF) != 0x5 || ((instruction >> 9) & 0x7) != 0) continue;
      uint32_t source = static_cast<uint32_t>((instruction >> 13) & 0xFFFFF);
      source |= static_cast<uint32_t>((instruction >> 36) & 1) << 20;
      source <<= 4;
      const uint32_t pc = position + static_cast<uint32_t>(i);
      const uint32_t target = (encoding ? source + pc : source - pc) >> 4;
      // 0x8FFFFF << 13 clears bits 13-32 and bit 36, exactly the offset fields written back below.
      instruction &= ~(uint64_t{0x8FFFFF} << 13);
      instruction |= uint64_t{target & 0xFFFFF} << 13;
      instruction |= uint64_t{target & 0x100000} << (36 - 20);
      // Keeps the `shift` low bits that belong to the previous slot or template; bits above this
      // slot pass through inside `instruction`.
      raw = (raw & ((uint64_t{1} << shift) - 1)) | (instruction << shift);
      for (uint32_t j = 0; j < 6; ++j) bundle[byte + j] = static_cast<uint8_t>(raw >> (8 * j));
    }
  }
  return i;
}

size_t convert_arm64(std::span<uint8_t> data, uint32_t position, bool encoding) {
  size_t i = 0;
  for (; i + 4 <= data.size(); i += 4) {
    uint8_t* p = data.data() + i;
    uint32_t instruction = load_le32(p);
    const uint32_t pc = position + static_cast<uint32_t>(i);
    // BL holds a 26-bit word offset, so the address is added in words and the result is cut back
    // to 26 bits.
    if ((instruction >> 26) == 0x25) {  // BL
      const uint32_t offset = encoding ? pc >> 2 : 0u - (pc >> 2);
      store_le32(p, 0x94000000 | ((instruction + offset) & 0x03FFFFFF));
    } else if ((instruction & 0x9F000000) == 0x90000000) {  // ADRP
      // ADRP holds a 21-bit page offset, immlo in bits 29-30 and immhi in bits 5-23, gathered here
      // as immhi:immlo.
      const uint32_t source = ((instruction >> 29) & 3) | ((instruction >> 3) & 0x001FFFFC);
      // Only addresses within +-512 MiB are converted; others are rarely branches.
      if (((source + 0x00020000) & 0x001C0000) != 0) continue;
      const uint32_t offset = encoding ? pc >> 12 : 0u - (pc >> 12);
      const uint32_t target = source + offset;
      instruction &= 0x9000001F;
      instruction |= (target & 3) << 29;
      instruction |= (target & 0x0003FFFC) << 3;
      // Writes 18 bits of the page offset and fills the top three bits of immhi (instruction bits
      // 21-23) from bit 17, its sign.
      instruction |= (0u - (target & 0x00020000)) & 0x00E00000;
      store_le32(p, instruction);
    }
  }
  return i;
}

}  // namespace

size_t convert_branches(BranchFilter filter, std::span<uint8_t> data, uint32_t position,
                        bool encoding, uint64_t& x86_state) {
  switch (filter) {
    case BranchFilter::X86: return convert_x86(data, position, encoding, x86_state);
    case BranchFilter::PowerPc: return convert_powerpc(data, position, encoding);
    case BranchFilter::Ia64: return convert_ia64(data, position, encoding);
    case BranchFilter::Arm: return convert_arm(data, position, encoding);
    case BranchFilter::ArmThumb: return convert_arm_thumb(data, position, encoding);
    case BranchFilter::Sparc: return convert_sparc(data, position, encoding);
    case BranchFilter::Arm64: return convert_arm64(data, position, encoding);
  }
  // Reached only for a value outside the enum; no byte is reported final.
  return 0;
}

struct BranchFilterDecoder::State {
  BranchFilter filter;
  uint32_t position = 0;  // address of buffer[0]
  uint64_t x86_state = kX86InitialState;
  std::vector<uint8_t> buffer = std::vector<uint8_t>(kBufferSize);
  size_t start = 0;      // first converted byte not yet handed out
  size_t converted = 0;  // end of the converted bytes
  size_t filled = 0;     // end of the bytes read
  bool source_ended = false;
};

BranchFilterDecoder::BranchFilterDecoder(ByteReader& source, std::unique_ptr<State> state)
    : source_(source), state_(std::move(state)) {}
BranchFilterDecoder::~BranchFilterDecoder() = default;

std::unique_ptr<BranchFilterDecoder> BranchFilterDecoder::create(ByteReader& source,
                                                                 BranchFilter filter,
                                                                 uint32_t start) {
  auto state = std::make_unique<State>();
  state->filter = filter;
  // `position` starts at the program address of the first source byte and then moves by every byte
  // dropped from the buffer front.
  state->position = start;
  return std::unique_ptr<BranchFilterDecoder>(new BranchFilterDecoder(source, std::move(state)));
}

std::expected<size_t, platform::IoError> BranchFilterDecoder::read(std::span<uint8_t> out) {
  State& s = *state_;
  // Loops until some converted bytes are ready, since a refill may convert nothing when fewer than
  // 5 bytes are buffered.
  while (s.start == s.converted) {
    if (s.source_ended && s.converted == s.filled) return 0;
    const size_t tail = s.filled - s.converted;
    // Moves the unfinished tail to the front and advances `position` by the bytes dropped, so the
    // addresses passed to the converter stay right.
    std::memmove(s.buffer.data(), s.buffer.data() + s.converted, tail);
    s.position += static_cast<uint32_t>(s.converted);
    s.start = s.converted = 0;
    s.filled = tail;
    // Short reads keep reading, but once 16 bytes (an IA-64 bundle, the largest unit) are buffered
    // it converts right away instead of filling all 64 KiB.
    while (!s.source_ended && s.filled < s.buffer.size()) {
      auto got = source_.read(std::span(s.buffer).subspan(s.filled));
      if (!got) return std::unexpected(got.error());
      if (*got == 0) s.source_ended = true;
      s.filled += *got;
      if (s.filled >= 16) break;  // enough for any instruction; convert what we have
    }
    // Passes false to convert_branches: this decoder always runs the decoding direction.
    s.converted = convert_branches(s.filter, std::span(s.buffer).first(s.filled), s.position,
                                   false, s.x86_state);
    // What is left at the very end cannot be a whole instruction: it passes unchanged.
    if (s.source_ended) s.converted = s.filled;
  }
  const size_t n = std::min(out.size(), s.converted - s.start);
  std::memcpy(out.data(), s.buffer.data() + s.start, n);
  s.start += n;
  return n;
}

std::expected<InputEnd, platform::IoError> BranchFilterDecoder::end_of_input() {
  // The unused count includes both converted bytes not yet handed out and the unconverted tail.
  return InputEnd{true, state_->filled - state_->start};
}

}  // namespace morvek::codec
