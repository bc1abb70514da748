// What a 7z header describes: pack streams, folders (coder graphs), substreams and the
// file list; the parser of the header bytes (hostile input) and the serialiser the writer
// uses. In 7z's own terms a coder's "in" streams are on the packed side and its "out"
// streams on the unpacked side.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/file_time.h"

namespace morvek::sevenzip {

// Limits on what one header may ask for, so a hostile header cannot make the reader
// allocate or recurse without bound.
inline constexpr uint64_t kMaxCodersPerFolder = 64;
inline constexpr uint64_t kMaxStreamsPerCoder = 64;

struct Coder {
  uint64_t method = 0;                // the id bytes as a big-endian number
  uint32_t num_in_streams = 1;        // packed side
  uint32_t num_out_streams = 1;       // unpacked side
  std::vector<uint8_t> properties;

  friend bool operator==(const Coder&, const Coder&) = default;
};

struct BindPair {
  uint64_t in_index = 0;   // this coder input ...
  uint64_t out_index = 0;  // ... reads this coder output

  friend bool operator==(const BindPair&, const BindPair&) = default;
};

struct Folder {
  std::vector<Coder> coders;
  std::vector<BindPair> bind_pairs;
  std::vector<uint64_t> packed_streams;  // the coder inputs fed from pack streams, in order
  std::vector<uint64_t> unpack_sizes;    // one per coder output
  std::optional<uint32_t> crc;           // of the folder's main output
  uint64_t num_substreams = 1;

  uint64_t num_in_streams() const;
  uint64_t num_out_streams() const;
  // The coder output no bind pair consumes: the folder's data.
  uint64_t main_out_stream() const;
  uint64_t unpack_size() const { return unpack_sizes.at(main_out_stream()); }

  friend bool operator==(const Folder&, const Folder&) = default;
};

struct StreamsInfo {
  uint64_t pack_pos = 0;  // of the first pack stream, after the signature header
  std::vector<uint64_t> pack_sizes;
  std::vector<Folder> folders;
  // One entry per substream, folder after folder.
  std::vector<uint64_t> substream_sizes;
  std::vector<std::optional<uint32_t>> substream_crcs;
};

struct FileEntry {
  std::string name;  // UTF-8, as stored ('\' not changed)
  bool has_stream = false;
  bool is_dir = false;
  bool is_anti = false;
  uint64_t size = 0;
  std::optional<uint32_t> crc;
  std::optional<platform::FileTime> ctime, atime, mtime;
  std::optional<uint32_t> attributes;
};

struct Database {
  StreamsInfo streams;
  std::vector<FileEntry> files;
};

// Parses a plain header (starting at its kHeader byte). Errors: a text naming what is
// wrong; every count is checked against the bytes that remain before it is used.
std::expected<Database, std::string> parse_header(std::span<const uint8_t> header);

// Parses the streams info of an encoded header (after its kEncodedHeader byte).
std::expected<StreamsInfo, std::string> parse_encoded_header(std::span<const uint8_t> header);

}  // namespace morvek::sevenzip
