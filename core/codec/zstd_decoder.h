// Zstandard decoding over libzstd, with a bound on the window a frame may ask for.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>

#include "core/codec/stream_codec.h"
#include "platform/io_error.h"

namespace morvek::codec {

// The largest window a frame may declare: 100 MiB. The decoder allocates the window, so
// a larger one is refused before any of it is allocated.
inline constexpr uint64_t kZstdMaxWindowSize = 104'857'600;

// Decodes a Zstandard file, every frame one after the other, reading `source` through its
// own input buffer. Each frame's header is read first and a frame whose window passes
// kZstdMaxWindowSize is refused. `source` must outlive the decoder. Errors: a window over
// the limit, damaged data (the library's text), a file that ends inside a frame ("flujo
// zstd truncado"), an empty file, and the errors of `source`. Not thread-safe.
class ZstdDecoder final : public ByteReader {
 public:
  static std::expected<std::unique_ptr<ZstdDecoder>, platform::IoError> create(
      ByteReader& source);
  ~ZstdDecoder() override;

  std::expected<size_t, platform::IoError> read(std::span<uint8_t> out) override;

 private:
  struct State;
  ZstdDecoder(ByteReader& source, std::unique_ptr<State> state);
  std::expected<bool, platform::IoError> fill(size_t at_least);
  std::expected<void, platform::IoError> check_frame_header();

  ByteReader& source_;
  std::unique_ptr<State> state_;
};

}  // namespace morvek::codec
