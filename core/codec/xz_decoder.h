// XZ decoding over liblzma.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>

#include "core/codec/stream_codec.h"
#include "platform/io_error.h"

namespace morvek::codec {

// The most memory the decoder may use; a stream that needs more (a dictionary near
// 1 GiB) is refused instead of allocated.
inline constexpr uint64_t kXzDecoderMemoryLimit = uint64_t{1} << 30;

// Decodes an XZ file (every block, and streams concatenated one after another), reading
// `source` through its own 32 KiB buffer. `source` must outlive the decoder. With
// `threads` above 1, blocks that record their sizes (as multi-threaded encoders write
// them) are decoded by up to that many threads of liblzma's own, which the decoder ends
// when it is destroyed; the bytes and errors are the same as with one. Threads take
// memory for their blocks: past a quarter of the machine's memory (and never past the
// limit above) the decoder uses fewer of them instead of failing. Errors: damaged
// data, a check mismatch, a file that ends early ("flujo xz truncado"), a stream over the
// memory limit, and the errors of `source`. Not thread-safe.
class XzDecoder final : public ByteReader {
 public:
  static std::expected<std::unique_ptr<XzDecoder>, platform::IoError> create(ByteReader& source,
                                                                          unsigned threads = 1);
  ~XzDecoder() override;

  std::expected<size_t, platform::IoError> read(std::span<uint8_t> out) override;

 private:
  struct State;
  XzDecoder(ByteReader& source, std::unique_ptr<State> state);

  ByteReader& source_;
  std::unique_ptr<State> state_;
};

// A short text for a liblzma return code (an lzma_ret value).
std::string xz_error_text(int code);

}  // namespace morvek::codec
