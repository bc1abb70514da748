// Sparse files in tar archives: the map of a file's data regions in the four forms GNU tar
// writes (the old GNU 'S' header with its extension blocks, and the pax forms 0.0, 0.1 and
// 1.0 of the GNU.sparse.* keywords), its checks, and the walk that turns the stored regions
// back into the file's bytes with its holes. Pure functions and values; no input/output.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/tar/tar_header.h"
#include "platform/io_error.h"

namespace morvek::tar {

// A map with more regions than this is refused: it bounds what one entry can make the
// reader hold (16 bytes a region).
inline constexpr size_t kMaxSparseRegions = size_t{1} << 20;

// One stretch of the file's data stored in the archive; the file is zeros elsewhere.
struct SparseRegion {
  uint64_t offset = 0;
  uint64_t size = 0;
  bool operator==(const SparseRegion&) const = default;
};

struct SparseMap {
  uint64_t real_size = 0;  // the file's size, holes included
  std::vector<SparseRegion> regions;
};

// The error of a damaged header: "cabecera tar dañada: " and what was wrong.
platform::IoError damaged_header(std::string_view what);

// The error of a sparse map that cannot be read or does not hold together.
platform::IoError bad_sparse_map();

// A map holds together when there are at most kMaxSparseRegions regions, each one starts
// at or after the end of the one before, ends inside the real size (a region of size 0
// may sit at the very end), and their sizes add up to exactly `stored_size`, the data
// bytes the archive holds for the entry.
std::expected<void, platform::IoError> check_sparse_map(const SparseMap& map, uint64_t stored_size);

// Old GNU 'S' headers: four region slots in the header, 21 in each extension block that
// follows while the "extended" flag is set; a slot whose size field starts with NUL ends
// the list.
class OldGnuSparseMap {
 public:
  // Reads the header's real size and slots. Fails on an unreadable number.
  std::expected<void, platform::IoError> start(const Block& header);
  // Whether an extension block follows the last block given.
  bool wants_extension() const { return extended_; }
  // Reads one extension block's slots. Fails on an unreadable number or past
  // kMaxSparseRegions.
  std::expected<void, platform::IoError> add_extension(const Block& block);
  SparseMap take() { return std::move(map_); }

 private:
  std::expected<void, platform::IoError> add_slots(const Block& block, size_t first, size_t count);

  SparseMap map_;
  bool extended_ = false;
  bool ended_ = false;  // an empty slot was seen: later slots do not count
};

// What a pax extended header says about a sparse file.
struct PaxSparse {
  std::optional<uint64_t> real_size;  // GNU.sparse.size (0.x) or GNU.sparse.realsize (1.0)
  std::optional<uint64_t> count;      // GNU.sparse.numblocks
  std::optional<std::string> name;    // GNU.sparse.name: the file's real name
  std::optional<uint64_t> major;      // GNU.sparse.major / minor: 1.0 keeps the map in the data
  std::optional<uint64_t> minor;
  std::vector<SparseRegion> regions;  // GNU.sparse.offset/numbytes pairs (0.0) or GNU.sparse.map (0.1)
  bool pending_offset = false;        // a 0.0 offset still waits for its numbytes

  bool present() const { return real_size || count || name || major || minor || !regions.empty(); }
  // True for the 1.0 form, whose map is at the start of the entry's data.
  bool map_in_data() const { return major == 1; }

  // Takes one GNU.sparse.* record; false when `key` is not one. Fails on a value that
  // cannot be read, a numbytes without its offset, or more than kMaxSparseRegions regions.
  std::expected<bool, platform::IoError> take_record(std::string_view key, std::string_view value);

  // The map of the 0.x forms, checked against what the records say: a real size is
  // required, numblocks (when given) must count the regions. Unknown versions fail.
  std::expected<SparseMap, platform::IoError> header_map() const;
};

// The 1.0 map at the start of an entry's data: decimal numbers each ended by a newline
// (the count, then offset and size of each region), padded with zeros to whole blocks.
class DataSparseMap {
 public:
  explicit DataSparseMap(uint64_t real_size) { map_.real_size = real_size; }
  // Takes the next block of the map; true once the map is complete (the rest of that
  // block is padding). Fails on anything but digits and newlines, an empty number, a
  // number past 64 bits, or a count over kMaxSparseRegions.
  std::expected<bool, platform::IoError> add_block(const Block& block);
  SparseMap take() { return std::move(map_); }

 private:
  std::expected<bool, platform::IoError> take_number(uint64_t value);

  SparseMap map_;
  std::optional<uint64_t> count_;
  std::optional<uint64_t> offset_;  // a region's offset waiting for its size
  uint64_t digits_value_ = 0;
  size_t digits_ = 0;
};

// Walks a checked map from the start of the file to its end.
class SparseCursor {
 public:
  explicit SparseCursor(SparseMap map) : map_(std::move(map)) {}

  struct Step {
    bool hole = false;  // zeros to produce, else bytes to read from the stored data
    uint64_t size = 0;  // 0 only at the end of the file
  };
  // What comes next from the current position, at most `limit` bytes of it.
  Step next(uint64_t limit);
  // Moves on by `count` bytes, at most the size of the last step.
  void advance(uint64_t count) { position_ += count; }
  uint64_t real_size() const { return map_.real_size; }

 private:
  SparseMap map_;
  size_t index_ = 0;
  uint64_t position_ = 0;
};

}  // namespace morvek::tar
