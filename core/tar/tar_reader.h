// Reads the entries of a tar stream (GNU, ustar, pax or pre-POSIX), consuming the
// extension records itself: GNU long names and long link names and pax extended headers
// (type 'x', or 'X' as Solaris tar writes them) describe the entry that follows them; pax
// global headers and GNU volume labels are skipped. Sparse files (GNU 'S' headers, pax
// GNU.sparse.* records) come out as the regular files they stand for, GNU dumpdirs ('D')
// as folders.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "core/codec/stream_codec.h"
#include "core/tar/tar_header.h"
#include "core/tar/tar_sparse.h"
#include "platform/io_error.h"

namespace morvek::tar {

// Extension records larger than this are refused instead of held in memory.
inline constexpr uint64_t kMaxExtensionSize = 1u << 20;

struct PaxRecords;

struct TarEntry {
  // The entry's path bytes, by preference the GNU long name, the pax "path" record, or the
  // header's own name (for a POSIX ustar header: prefix, '/', name when the prefix is not
  // empty); for a pax sparse file GNU.sparse.name comes first. Cut at the first NUL. Not
  // checked in any way: the caller decides what is safe.
  std::string name;
  // The link target, from the GNU long link name, the pax "linkpath" record or the
  // header's field; cut at the first NUL.
  std::string link_name;
  // The header's type flag; kTypeFile for a sparse file and for a hard link that carries
  // data (a pax "size" record above 0: the link's own body), kTypeDirectory for an
  // old-style folder (a regular '0', NUL or '7' entry that is not sparse and whose name
  // ends with '/') and for a GNU dumpdir ('D').
  char type = kTypeFile;
  // Bytes of data read() gives: those that follow the header (the pax "size" record when
  // there is one), or a sparse file's real size. Always 0 for folders of every kind,
  // symbolic links, devices and FIFOs, whatever their size fields say (a dumpdir's list
  // is passed over); for a hard link, the pax "size" record or 0.
  uint64_t size = 0;
  // The entry was stored sparse: read() gives its stored regions with zeros between them.
  bool sparse = false;
  // Seconds since 1970 (negative before), from the pax "mtime" record (whole seconds) or
  // the header; none when neither can be read.
  std::optional<int64_t> mtime;
};

// Reads `source` (already decompressed) block by block. `source` must outlive the reader.
// Not thread-safe. Every error is an IoError whose text says what was wrong: a header
// whose checksum does not match, an unreadable size field, an extension record over
// kMaxExtensionSize or malformed, a sparse map that cannot be read or does not hold
// together with the entry (check_sparse_map), a stream that ends inside a header or
// inside data ("archivo tar truncado"), and the errors of `source` as they come.
class TarReader {
 public:
  explicit TarReader(codec::ByteReader& source) : source_(source) {}

  // The next entry, after skipping what is left of the current one's data. None at the
  // end of the archive: a zero block, or the end of the stream right at a header boundary.
  std::expected<std::optional<TarEntry>, platform::IoError> next();

  // Reads the current entry's data; 0 at its end.
  std::expected<size_t, platform::IoError> read(std::span<uint8_t> out);

  // When the current entry is sparse and a hole comes next, moves past the whole hole and
  // answers its size, so that the caller may leave it unwritten instead of reading its
  // zeros: a hole costs one step however large it is declared. 0 when stored data or the
  // end comes next, or the entry is not sparse.
  uint64_t skip_hole();

 private:
  std::expected<size_t, platform::IoError> read_stored(std::span<uint8_t> out);
  // The sparse map of the entry whose header is `header`, not yet checked; none when the
  // entry is not sparse. Runs once remaining_ is set: a 1.0 map is read from the data.
  std::expected<std::optional<SparseMap>, platform::IoError> read_sparse_map(
      const Block& header, const PaxRecords& pax);
  std::expected<bool, platform::IoError> read_block(Block& block);
  std::expected<void, platform::IoError> read_exact(std::span<uint8_t> out);
  std::expected<void, platform::IoError> skip(uint64_t count);
  std::expected<std::string, platform::IoError> read_extension(uint64_t size);

  codec::ByteReader& source_;
  uint64_t remaining_ = 0;  // data bytes of the current entry in the archive not yet read
  // Bytes between the current entry's data and the next header: its padding, and data
  // that no caller reads (a GNU dumpdir's list).
  uint64_t after_data_ = 0;
  std::optional<SparseCursor> sparse_;  // the current entry's map when it is sparse
  bool ended_ = false;
};

// What a pax extended header says about the entry that follows it.
struct PaxRecords {
  std::optional<std::string> path;
  std::optional<std::string> link_path;
  std::optional<uint64_t> size;
  std::optional<int64_t> mtime;  // whole seconds, rounded down
  PaxSparse sparse;              // the GNU.sparse.* records
};

// Parses the records "<length> <key>=<value>\n" of a pax extended header; keys other than
// "path", "linkpath", "size", "mtime" and GNU.sparse.* are ignored. Fails on a malformed
// record (a length that does not match, no '=', no final newline, a number that cannot be
// read) and as PaxSparse::take_record does.
std::expected<PaxRecords, platform::IoError> parse_pax_records(std::string_view records);

}  // namespace morvek::tar
