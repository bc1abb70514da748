/*
 * Tests that each branch filter's decoder gives back the bytes its encoder converted, however
 * small the reads that feed it, and that the delta decoder adds back the byte a set distance
 * before. code_like makes seeded random data, sprinkled with the opcode patterns named in its
 * comments. Trickle limits each read, and each test compares read_all's result with the original.
 */
#include "core/codec/branch_filters.h"

#include <gtest/gtest.h>

#include <random>

#include "core/codec/delta.h"
#include "core/codec/stream_codec_test_util.h"

namespace morvek::codec {
namespace {

// Code-like bytes: many opcodes the filters convert, with plausible operands.
std::vector<uint8_t> code_like(size_t size, uint32_t seed) {
  std::mt19937 gen(seed);
  std::vector<uint8_t> out(size);
  for (auto& b : out) b = static_cast<uint8_t>(gen());
  // The bound i + 8 < size keeps the write at i + 4 inside the buffer. Steps of 1 to 23 bytes let
  // patterns overlap, so operands also get random opcode bytes.
  for (size_t i = 0; i + 8 < size; i += 1 + gen() % 23) {
    switch (gen() % 6) {
      case 0: out[i] = 0xE8; out[i + 4] = 0x00; break;       // x86 CALL
      case 1: out[i] = 0xE9; out[i + 4] = 0xFF; break;       // x86 JMP
      case 2: out[i + 3] = 0xEB; break;                      // ARM BL
      case 3: out[i + 3] = 0x94; break;                      // ARM64 BL
      case 4: out[i] = 0x48; out[i + 3] = 0x01; break;       // PowerPC bl
      case 5: out[i + 1] = 0xF0; out[i + 3] = 0xF8; break;   // Thumb BL
    }
  }
  return out;
}

// A reader that hands out at most `piece` bytes a call, to cross the decoder's buffers.
class Trickle final : public ByteReader {
 public:
  Trickle(std::span<const uint8_t> data, size_t piece) : data_(data), piece_(piece) {}
  std::expected<size_t, platform::IoError> read(std::span<uint8_t> out) override {
    // The read is the smallest of the caller's room, the piece size and what is left, so it
    // returns 0 once data_ is empty.
    const size_t n = std::min({out.size(), piece_, data_.size()});
    std::copy_n(data_.begin(), n, out.begin());
    data_ = data_.subspan(n);
    return n;
  }

 private:
  std::span<const uint8_t> data_;
  size_t piece_;
};

TEST(BranchFilters, DecodingUndoesEncodingAcrossPieces) {
  const BranchFilter filters[] = {BranchFilter::X86,      BranchFilter::PowerPc,
                                  BranchFilter::Ia64,     BranchFilter::Arm,
                                  BranchFilter::ArmThumb, BranchFilter::Sparc,
                                  BranchFilter::Arm64};
  const auto original = code_like(200003, 5);
  for (BranchFilter filter : filters) {
    auto encoded = original;
    uint64_t state = kX86InitialState;
    // Every filter starts from kX86InitialState. convert_branches answers how many bytes it
    // processed, and up to 16 bytes at the end may stay unconverted.
    const size_t done = convert_branches(filter, encoded, 0x1000, true, state);
    EXPECT_LE(encoded.size() - done, 16u);
    EXPECT_NE(encoded, original) << static_cast<int>(filter);
    // 1 << 20 is larger than the 200003-byte input, so that case hands over everything in one
    // read; 1 and 7 split instructions across reads.
    for (size_t piece : {1u, 7u, 4096u, 1u << 20}) {
      Trickle source(encoded, piece);
      auto decoder = BranchFilterDecoder::create(source, filter, 0x1000);
      auto decoded = read_all(*decoder);
      ASSERT_TRUE(decoded);
      EXPECT_EQ(*decoded, original) << static_cast<int>(filter) << " piece " << piece;
    }
  }
}

TEST(DeltaFilter, AddsTheByteDistanceBack) {
  const std::vector<uint8_t> encoded = {1, 2, 3, 1, 1, 1, 0xFF};
  MemoryReader source(encoded);
  DeltaDecoder decoder(source, 3);
  auto decoded = read_all(decoder);
  ASSERT_TRUE(decoded);
  // With distance 3 each byte gains the decoded byte three back: 1+1=2, 1+2=3, 1+3=4, and 0xFF+2
  // wraps to 1.
  EXPECT_EQ(*decoded, (std::vector<uint8_t>{1, 2, 3, 2, 3, 4, 1}));
}

}  // namespace
}  // namespace morvek::codec
