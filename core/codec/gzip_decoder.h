// gzip decoding over zlib that reads every member of a file, one after the other.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>

#include "core/codec/stream_codec.h"
#include "platform/io_error.h"

namespace morvek::codec {

// Decodes a gzip file of one or more members to the concatenation of their contents,
// reading `source` through its own 32 KiB buffer. `source` must outlive the decoder.
// Errors: a damaged member (zlib's text), a checksum mismatch, data after a member that
// is not another member, a stream that ends inside a member ("flujo gzip truncado"), and
// the errors of `source` as they come. Not thread-safe.
class GzipDecoder final : public ByteReader {
 public:
  static std::expected<std::unique_ptr<GzipDecoder>, platform::IoError> create(
      ByteReader& source);
  ~GzipDecoder() override;

  std::expected<size_t, platform::IoError> read(std::span<uint8_t> out) override;

  // The MTIME field of the first member's header; 0 until that header has been read.
  uint32_t first_member_mtime() const;

 private:
  struct State;
  GzipDecoder(ByteReader& source, std::unique_ptr<State> state);

  ByteReader& source_;
  std::unique_ptr<State> state_;
};

}  // namespace morvek::codec
