/*
 * Connects the stream interfaces to memory and supplies the small shared pieces: a loop that
 * drains any reader, the background writer's poll check and the error type codecs report.
 */
#include "core/codec/stream_codec.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace morvek::codec {

std::expected<size_t, platform::IoError> MemoryReader::read(std::span<uint8_t> out) {
  const size_t n = std::min(out.size(), data_.size());
  if (n > 0) std::memcpy(out.data(), data_.data(), n);
  // Moving the span past the copied bytes makes the next read continue there; once it is empty,
  // every read gives 0, which marks the end.
  data_ = data_.subspan(n);
  return n;
}

std::expected<void, platform::IoError> VectorWriter::write(std::span<const uint8_t> data) {
  out_.insert(out_.end(), data.begin(), data.end());
  return {};
}

std::expected<std::vector<uint8_t>, platform::IoError> read_all(ByteReader& reader) {
  std::vector<uint8_t> all;
  std::vector<uint8_t> buffer(64 * 1024);
  for (;;) {
    auto got = reader.read(buffer);
    if (!got) return std::unexpected(got.error());
    // A read of 0 ends the loop; an error at any point discards everything gathered so far.
    if (*got == 0) return all;
    all.insert(all.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*got));
  }
}

std::expected<void, platform::IoError> BackgroundWriter::ask_poll() {
  if (poll_ && !poll_(backlog())) {
    return std::unexpected(platform::IoError::custom(platform::IoErrorKind::Interrupted, "cancelado"));
  }
  return {};
}

platform::IoError codec_error(std::string_view text) {
  return platform::IoError::custom(platform::IoErrorKind::Other, std::string(text));
}

}  // namespace morvek::codec
