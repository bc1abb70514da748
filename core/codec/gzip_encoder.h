// gzip members (RFC 1952) written over zlib, with the header bytes chosen by the caller.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/codec/stream_codec.h"
#include "platform/io_error.h"

namespace morvek::codec {

// What a member's header carries besides the fixed bytes 1F 8B 08, the extra flags zlib
// derives from the level (4 for levels 0 and 1, 2 for 9, else 0) and the operating
// system 255 (unknown).
struct GzipHeader {
  uint32_t mtime = 0;               // seconds since 1970; 0 = none
  std::optional<std::string> name;  // when set: flag FNAME, the bytes and a NUL. No NULs inside.
};

// One gzip member written to `out` as data arrives, through a 32 KiB output buffer.
// finish() writes the CRC-32 and length trailer, then finishes `out`. `out` must outlive
// the encoder. Errors: zlib's failures and those of `out`, as they come.
class GzipEncoder final : public ByteWriter {
 public:
  // `level` is a Deflate level 0..9 (0 stores).
  static std::expected<std::unique_ptr<GzipEncoder>, platform::IoError> create(
      ByteWriter& out, int level, GzipHeader header);
  ~GzipEncoder() override;

  std::expected<void, platform::IoError> write(std::span<const uint8_t> data) override;
  std::expected<void, platform::IoError> finish() override;

 private:
  struct State;
  GzipEncoder(ByteWriter& out, std::unique_ptr<State> state);
  std::expected<void, platform::IoError> run(std::span<const uint8_t> data, bool end);

  ByteWriter& out_;
  std::unique_ptr<State> state_;
};

// The most bytes gzip_member_into writes for `size` bytes of data, at any level.
size_t gzip_member_bound(size_t size);

// A complete member of `data` at `level` (0..9) whose header has mtime 0 and no name,
// compressed in one piece into the start of `out`, which must hold at least
// gzip_member_bound(data.size()) bytes (else an error, nothing written); answers its
// length. Only the bytes of the member are written. Thread-safe (no shared state).
std::expected<size_t, platform::IoError> gzip_member_into(std::span<const uint8_t> data, int level,
                                                          std::span<uint8_t> out);

// As gzip_member_into, the member in a vector of its exact size.
std::expected<std::vector<uint8_t>, platform::IoError> gzip_member(std::span<const uint8_t> data,
                                                                   int level);

}  // namespace morvek::codec
