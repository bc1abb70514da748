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
//
// end_of_input: the stream ends when its range coder's code has come back to 0, the
// state the encoder's flush leaves, with no byte read past the end of the source.
class PpmdDecoder final : public StreamDecoder {
 public:
  static std::expected<std::unique_ptr<PpmdDecoder>, platform::IoError> create(
      ByteReader& source, std::span<const uint8_t> properties, uint64_t unpacked_size);
  ~PpmdDecoder() override;

  std::expected<size_t, platform::IoError> read(std::span<uint8_t> out) override;
  std::expected<InputEnd, platform::IoError> end_of_input() override;

 private:
  struct State;
  explicit PpmdDecoder(std::unique_ptr<State> state);

  std::unique_ptr<State> state_;
};

}  // namespace morvek::codec
