/*
 * Reads the map of a sparse file's data regions from the three places a tar entry can hold it,
 * checks it, and walks it back into data and holes. OldGnuSparseMap takes fixed 24-byte slots from
 * the header, then from each extension block while the extended flag stays set. PaxSparse gathers
 * GNU.sparse.* records, and DataSparseMap parses newline-ended decimals block by block, keeping a
 * number cut by a block boundary. Each parser stops at kMaxSparseRegions and reports every fault
 * as bad_sparse_map. SparseCursor relies on check_sparse_map's rules: regions in order and inside
 * the real size.
 */
#include "core/tar/tar_sparse.h"

#include <algorithm>
#include <limits>

#include "core/codec/stream_codec.h"

namespace morvek::tar {
namespace {

using platform::IoError;

// Old GNU layout: four slots of two 12-byte numbers from offset 386 in the header, the
// "extended" flag at 482 and the real size at 483; 21 slots from 0 and the flag at 504 in
// an extension block.
constexpr size_t kSlotSize = 24;
constexpr size_t kNumberSize = 12;
constexpr size_t kHeaderSlotsOffset = 386;
constexpr size_t kHeaderSlots = 4;
constexpr size_t kHeaderExtendedOffset = 482;
constexpr size_t kRealSizeOffset = 483;
constexpr size_t kExtensionSlots = 21;
constexpr size_t kExtensionExtendedOffset = 504;

// A negative number is refused like an unreadable one, since offsets and sizes are unsigned.
std::optional<uint64_t> header_number(const Block& block, size_t offset) {
  const auto value = parse_number(std::span<const uint8_t>(block).subspan(offset, kNumberSize));
  if (!value || *value < 0) return std::nullopt;
  return static_cast<uint64_t>(*value);
}

// "offset,size,offset,size,..." of GNU.sparse.map.
std::expected<std::vector<SparseRegion>, IoError> parse_map_text(std::string_view text) {
  std::vector<SparseRegion> regions;
  std::optional<uint64_t> offset;
  // Numbers alternate offset then size, with `offset` holding one that waits for its size:
  // "1,2,30,4" gives {1,2} and {30,4}, while "1,2,3" leaves 3 waiting and fails after the loop.
  // Empty text gives no regions.
  while (!text.empty()) {
    const size_t comma = text.find(',');
    const auto number = parse_decimal<uint64_t>(text.substr(0, comma));
    if (!number) return std::unexpected(bad_sparse_map());
    if (!offset) {
      // The limit is checked when a region starts, so at most kMaxSparseRegions are ever pushed.
      if (regions.size() == kMaxSparseRegions) return std::unexpected(bad_sparse_map());
      offset = *number;
    } else {
      regions.push_back({*offset, *number});
      offset.reset();
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
    if (text.empty()) return std::unexpected(bad_sparse_map());  // a trailing comma
  }
  if (offset) return std::unexpected(bad_sparse_map());
  return regions;
}

}  // namespace

IoError damaged_header(std::string_view what) {
  return codec::codec_error("cabecera tar dañada: " + std::string(what));
}

IoError bad_sparse_map() { return damaged_header("mapa de archivo disperso no válido"); }

std::expected<void, IoError> check_sparse_map(const SparseMap& map, uint64_t stored_size) {
  if (map.regions.size() > kMaxSparseRegions) return std::unexpected(bad_sparse_map());
  uint64_t previous_end = 0;
  uint64_t stored = 0;
  for (const SparseRegion& region : map.regions) {
    // The end is never computed here: size > real_size is tested first so that real_size - size
    // cannot wrap, and offset + size can then not overflow. With real size 10, {8,3} fails (8 > 7)
    // while {10,0} passes (10 > 10 is false). An offset equal to previous_end is accepted, so
    // adjacent regions are allowed.
    if (region.offset < previous_end || region.size > map.real_size ||
        region.offset > map.real_size - region.size) {
      return std::unexpected(bad_sparse_map());
    }
    previous_end = region.offset + region.size;
    stored += region.size;  // regions do not overlap inside real_size: no overflow
  }
  if (stored != stored_size) return std::unexpected(bad_sparse_map());
  return {};
}

std::expected<void, IoError> OldGnuSparseMap::start(const Block& header) {
  // The real size comes from the header's own field, not from the entry's size.
  const auto real_size = header_number(header, kRealSizeOffset);
  if (!real_size) return std::unexpected(bad_sparse_map());
  map_.real_size = *real_size;
  extended_ = header[kHeaderExtendedOffset] != 0;
  return add_slots(header, kHeaderSlotsOffset, kHeaderSlots);
}

std::expected<void, IoError> OldGnuSparseMap::add_extension(const Block& block) {
  extended_ = block[kExtensionExtendedOffset] != 0;
  return add_slots(block, 0, kExtensionSlots);
}

// Slot i lies at first + 24 * i, with its offset in the first 12 bytes and its size in the next
// 12: header slot 2 starts at 434 and its size at 446. Once ended_ is set, later extension blocks
// add nothing, though add_extension still updates extended_.
std::expected<void, IoError> OldGnuSparseMap::add_slots(const Block& block, size_t first,
                                                        size_t count) {
  for (size_t i = 0; i < count && !ended_; ++i) {
    const size_t slot = first + i * kSlotSize;
    if (block[slot + kNumberSize] == 0) {
      ended_ = true;
      break;
    }
    const auto offset = header_number(block, slot);
    const auto size = header_number(block, slot + kNumberSize);
    if (!offset || !size || map_.regions.size() == kMaxSparseRegions) {
      return std::unexpected(bad_sparse_map());
    }
    map_.regions.push_back({*offset, *size});
  }
  return {};
}

std::expected<bool, IoError> PaxSparse::take_record(std::string_view key, std::string_view value) {
  constexpr std::string_view kPrefix = "GNU.sparse.";
  if (!key.starts_with(kPrefix)) return false;
  key.remove_prefix(kPrefix.size());
  if (key == "name") {
    // The name is cut at its first NUL.
    name = std::string(value.substr(0, value.find('\0')));
    return true;
  }
  if (key == "map") {
    auto parsed = parse_map_text(value);
    if (!parsed) return std::unexpected(parsed.error());
    // A map replaces any regions already gathered.
    regions = std::move(*parsed);
    return true;
  }
  // The two size keywords share one field, so the later record wins.
  std::optional<uint64_t>* field = key == "size" || key == "realsize" ? &real_size
                                    : key == "numblocks"               ? &count
                                    : key == "major"                   ? &major
                                    : key == "minor"                   ? &minor
                                                                       : nullptr;
  const bool is_offset = key == "offset";
  const bool is_numbytes = key == "numbytes";
  // A known keyword that does not matter here still counts as taken, so that the caller does not
  // handle it as another key.
  if (!field && !is_offset && !is_numbytes) return true;  // a keyword of no use here
  const auto number = parse_decimal<uint64_t>(value);
  if (!number) return std::unexpected(bad_sparse_map());
  if (field) {
    *field = *number;
  } else if (is_offset) {
    // An offset pushes a region of size 0 that its numbytes completes; a second offset before that
    // numbytes fails.
    if (pending_offset || regions.size() == kMaxSparseRegions) return std::unexpected(bad_sparse_map());
    regions.push_back({*number, 0});
    pending_offset = true;
  } else {
    if (!pending_offset) return std::unexpected(bad_sparse_map());
    regions.back().size = *number;
    pending_offset = false;
  }
  return true;
}

std::expected<SparseMap, IoError> PaxSparse::header_map() const {
  // A missing major counts as 0; major 1 fails here because its map lies in the data.
  if (major.value_or(0) != 0 || pending_offset || !real_size ||
      (count && *count != regions.size())) {
    return std::unexpected(bad_sparse_map());
  }
  return SparseMap{*real_size, regions};
}

// digits_value_ and digits_ survive between calls, so a number cut by a block boundary goes on in
// the next block.
std::expected<bool, IoError> DataSparseMap::add_block(const Block& block) {
  for (const uint8_t byte : block) {
    if (byte >= '0' && byte <= '9') {
      const uint64_t digit = byte - '0';
      // value * 10 + digit fits in 64 bits exactly when value <= (max - digit) / 10.
      if (digits_value_ > (std::numeric_limits<uint64_t>::max() - digit) / 10) {
        return std::unexpected(bad_sparse_map());
      }
      digits_value_ = digits_value_ * 10 + digit;
      ++digits_;
      continue;
    }
    // NUL padding met before the map is complete fails here, because it is neither a digit nor a
    // newline.
    if (byte != '\n' || digits_ == 0) return std::unexpected(bad_sparse_map());
    auto complete = take_number(digits_value_);
    digits_value_ = 0;
    digits_ = 0;
    // The function returns on failure or completion, and the rest of the block is ignored.
    if (!complete || *complete) return complete;
  }
  return false;
}

std::expected<bool, IoError> DataSparseMap::take_number(uint64_t value) {
  // The first number is the count. A count of 0 completes at once, since no regions equals the
  // count: "2\n1000\n3\n1500\n12\n" is complete only after 12.
  if (!count_) {
    if (value > kMaxSparseRegions) return std::unexpected(bad_sparse_map());
    count_ = value;
  } else if (!offset_) {
    offset_ = value;
    return false;
  } else {
    map_.regions.push_back({*offset_, value});
    offset_.reset();
  }
  return map_.regions.size() == *count_;
}

SparseCursor::Step SparseCursor::next(uint64_t limit) {
  const auto& regions = map_.regions;
  // Regions that end at or before the position are skipped, empty ones included. With {5,0} and
  // {6,4}, a walk from 2 gives a hole of 3 up to offset 5, then a hole of 1 up to 6.
  while (index_ < regions.size() && position_ >= regions[index_].offset + regions[index_].size) {
    ++index_;
  }
  // Size 0 marks the end of the file.
  if (position_ >= map_.real_size) return {};
  if (index_ < regions.size() && position_ >= regions[index_].offset) {
    const SparseRegion& region = regions[index_];
    return {.hole = false, .size = std::min(limit, region.offset + region.size - position_)};
  }
  // Between regions, or after the last one, the hole runs to the next offset or to the real size.
  const uint64_t boundary = index_ < regions.size() ? regions[index_].offset : map_.real_size;
  return {.hole = true, .size = std::min(limit, boundary - position_)};
}

}  // namespace morvek::tar
