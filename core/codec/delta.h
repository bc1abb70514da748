// The delta filter's decoder (7z method 03): each byte is stored as its difference from
// the byte `distance` places before it.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>

#include "core/codec/stream_codec.h"
#include "platform/io_error.h"

namespace morvek::codec {

// `distance` is 1 to 256. `source` must outlive the decoder. Not thread-safe. It reads no
// further than it hands out and has no end state: end_of_input is always `ended`, nothing
// unused.
class DeltaDecoder final : public StreamDecoder {
 public:
  DeltaDecoder(ByteReader& source, uint32_t distance) : source_(source), distance_(distance) {}

  std::expected<size_t, platform::IoError> read(std::span<uint8_t> out) override;
  std::expected<InputEnd, platform::IoError> end_of_input() override { return InputEnd{true, 0}; }

 private:
  ByteReader& source_;
  uint32_t distance_;
  std::array<uint8_t, 256> history_ = {};
  uint8_t position_ = 0;
};

}  // namespace morvek::codec
