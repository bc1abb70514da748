/*
 * Undoes delta coding in place on each read.
 */
#include "core/codec/delta.h"

namespace morvek::codec {

std::expected<size_t, platform::IoError> DeltaDecoder::read(std::span<uint8_t> out) {
  auto got = source_.read(out);
  if (!got) return got;
  for (size_t i = 0; i < *got; ++i) {
    const uint8_t value =
        static_cast<uint8_t>(out[i] + history_[static_cast<uint8_t>(position_ - distance_)]);
    history_[position_++] = value;
    out[i] = value;
  }
  return got;
}

}  // namespace morvek::codec
