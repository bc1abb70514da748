// The PPMd decoder of 7z archives (method 03 04 01): PPMd variant H with 7z's range
// coder. Written here: no system library decodes it.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>

#include "core/codec/stream_codec.h"
#include "platform/io_error.h"

namespace morvek::codec {

// The largest model memory a decoder allocates. 7-Zip's largest setting stays below it;
// a header asking for more is refused.
inline constexpr uint32_t kPpmdMaxMemory = uint32_t{1} << 30;

// Decodes `unpacked_size` bytes. `properties`: the model order (1 byte, 2 to 64) and the
// memory size (4 bytes, little-endian). Errors: malformed properties or a memory size
// above kPpmdMaxMemory (create), damaged or truncated data (read). `source` must outlive
// the decoder. Not thread-safe.
class PpmdDecoder final : public ByteReader {
 public:
  static std::expected<std::unique_ptr<PpmdDecoder>, platform::IoError> create(
      ByteReader& source, std::span<const uint8_t> properties, uint64_t unpacked_size);
  ~PpmdDecoder() override;

  std::expected<size_t, platform::IoError> read(std::span<uint8_t> out) override;

 private:
  struct State;
  explicit PpmdDecoder(std::unique_ptr<State> state);

  std::unique_ptr<State> state_;
};

}  // namespace morvek::codec
