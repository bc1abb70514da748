// Decoders of the branch-call filters 7z archives put in front of executable code (x86
// BCJ, PowerPC, IA-64, ARM, ARM Thumb, SPARC, ARM64): each turns the absolute addresses
// the encoder wrote back into the relative ones of the original code. liblzma has them
// only inside its own filter chains, while a 7z folder may put them after any coder.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>

#include "core/codec/stream_codec.h"
#include "platform/io_error.h"

namespace morvek::codec {

enum class BranchFilter { X86, PowerPc, Ia64, Arm, ArmThumb, Sparc, Arm64 };

// Decodes `source`, whose first byte sits at address `start` of the program (0 unless the
// coder's properties say otherwise). The output has the length of the input. `source`
// must outlive the decoder. Not thread-safe.
//
// end_of_input: a filter has no end state of its own (always `ended`); `unused` counts
// the bytes read ahead and not handed out.
class BranchFilterDecoder final : public StreamDecoder {
 public:
  static std::unique_ptr<BranchFilterDecoder> create(ByteReader& source, BranchFilter filter,
                                                     uint32_t start = 0);
  ~BranchFilterDecoder() override;

  std::expected<size_t, platform::IoError> read(std::span<uint8_t> out) override;
  std::expected<InputEnd, platform::IoError> end_of_input() override;

 private:
  struct State;
  BranchFilterDecoder(ByteReader& source, std::unique_ptr<State> state);

  ByteReader& source_;
  std::unique_ptr<State> state_;
};

// Converts `data`, which starts at address `position`, in place, encoding or decoding;
// gives how many leading bytes are final (the rest may be the start of an instruction
// that continues in the next piece). `x86_state` carries the x86 filter's memory from one
// piece to the next; start it at kX86InitialState. Exposed for tests and the encoder side.
inline constexpr uint64_t kX86InitialState = 0xFFFFFFFBull;  // previous position -5, mask 0
size_t convert_branches(BranchFilter filter, std::span<uint8_t> data, uint32_t position,
                        bool encoding, uint64_t& x86_state);

}  // namespace morvek::codec
