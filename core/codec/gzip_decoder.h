// gzip decoding over zlib that reads every member of a file, one after the other.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>

#include "core/codec/stream_codec.h"
#include "platform/io_error.h"

namespace morvek::codec {

// Decodes a gzip file of one or more members to the concatenation of their contents.
// `source` must outlive the decoder. A member whose compressed bytes and contents each fit
// in 10 MiB (and whose header has no CRC of its own) is read whole and decoded in one call
// by libdeflate; once a member does not fit or does not decode so, zlib streams it from
// its start and every member after it, reading `source` in 32 KiB pieces. Results and
// errors are zlib's either way.
// Zero bytes that run from the end of a member to the end of the file are padding (as
// tape writers leave), read past as gzip and python do.
// Errors: a damaged member (zlib's text), a checksum mismatch, data after a member that
// is neither another member nor such padding, a stream that ends inside a member ("flujo
// gzip truncado"), and the errors of `source` as they come. Not thread-safe, except
// first_member_mtime().
class GzipDecoder final : public ByteReader {
 public:
  static std::expected<std::unique_ptr<GzipDecoder>, platform::IoError> create(
      ByteReader& source);
  ~GzipDecoder() override;

  std::expected<size_t, platform::IoError> read(std::span<uint8_t> out) override;

  // The MTIME field of the first member's header; 0 until that header has been read.
  // Safe to call from any thread while another one reads.
  uint32_t first_member_mtime() const;

  // The size of the contents of the last member decoded to its end (modulo 2^32, as its
  // trailer states it); 0 before one has ended.
  uint32_t last_member_size() const;

 private:
  struct State;
  GzipDecoder(ByteReader& source, std::unique_ptr<State> state);

  // Reads until `wanted` bytes wait in the input window (fewer at the source's end).
  std::expected<void, platform::IoError> refill(size_t wanted);
  std::expected<bool, platform::IoError> decode_whole_member();
  // After a member, at a zero byte: reads the zero bytes to the end of the file; an error
  // when something else follows them.
  std::expected<void, platform::IoError> read_padding();
  std::expected<size_t, platform::IoError> read_streaming(std::span<uint8_t> out);

  ByteReader& source_;
  std::unique_ptr<State> state_;
};

}  // namespace morvek::codec
