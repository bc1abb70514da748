// Reads the entries of a tar stream (GNU, ustar, pax or pre-POSIX), consuming the
// extension records itself: GNU long names and long link names and pax extended headers
// describe the entry that follows them; pax global headers are skipped.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "core/codec/stream_codec.h"
#include "core/tar/tar_header.h"
#include "platform/io_error.h"

namespace morvek::tar {

// Extension records larger than this are refused instead of held in memory.
inline constexpr uint64_t kMaxExtensionSize = 1u << 20;

struct TarEntry {
  // The entry's path bytes, by preference the GNU long name, the pax "path" record, or the
  // header's own name (for a POSIX ustar header: prefix, '/', name when the prefix is not
  // empty). Cut at the first NUL. Not checked in any way: the caller decides what is safe.
  std::string name;
  // The link target, from the GNU long link name, the pax "linkpath" record or the
  // header's field; cut at the first NUL.
  std::string link_name;
  char type = kTypeFile;
  // Bytes of data that follow the header (the pax "size" record when there is one).
  uint64_t size = 0;
  // Seconds since 1970 (negative before), from the pax "mtime" record (whole seconds) or
  // the header; none when neither can be read.
  std::optional<int64_t> mtime;
};

// Reads `source` (already decompressed) block by block. `source` must outlive the reader.
// Not thread-safe. Every error is an IoError whose text says what was wrong: a header
// whose checksum does not match, an unreadable size field, an extension record over
// kMaxExtensionSize or malformed, a stream that ends inside a header or inside data
// ("archivo tar truncado"), and the errors of `source` as they come.
class TarReader {
 public:
  explicit TarReader(codec::ByteReader& source) : source_(source) {}

  // The next entry, after skipping what is left of the current one's data. None at the
  // end of the archive: a zero block, or the end of the stream right at a header boundary.
  std::expected<std::optional<TarEntry>, platform::IoError> next();

  // Reads the current entry's data; 0 at its end.
  std::expected<size_t, platform::IoError> read(std::span<uint8_t> out);

 private:
  std::expected<bool, platform::IoError> read_block(Block& block);
  std::expected<void, platform::IoError> read_exact(std::span<uint8_t> out);
  std::expected<void, platform::IoError> skip(uint64_t count);
  std::expected<std::string, platform::IoError> read_extension(uint64_t size);

  codec::ByteReader& source_;
  uint64_t remaining_ = 0;  // data bytes of the current entry not yet read
  size_t padding_ = 0;      // zero bytes after the current entry's data
  bool ended_ = false;
};

// What a pax extended header says about the entry that follows it.
struct PaxRecords {
  std::optional<std::string> path;
  std::optional<std::string> link_path;
  std::optional<uint64_t> size;
  std::optional<int64_t> mtime;  // whole seconds, rounded down
};

// Parses the records "<length> <key>=<value>\n" of a pax extended header; keys other than
// "path", "linkpath", "size" and "mtime" are ignored. Fails on a malformed record (a
// length that does not match, no '=', no final newline, a number that cannot be read).
std::expected<PaxRecords, platform::IoError> parse_pax_records(std::string_view records);

}  // namespace morvek::tar
