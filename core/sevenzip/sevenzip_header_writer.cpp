/*
 * Serialises a Database, or the StreamsInfo of a packed header, into 7z header bytes through a
 * ByteSink. build_header writes kHeader, then the main streams info if there is at least one
 * folder, then the file properties if there is at least one file, and closes with kEnd.
 * build_encoded_header writes kEncodedHeader and the same streams section without substreams.
 * Every helper appends to one sink, so the order of the calls is the order of the bytes. Each
 * section ends with its own kEnd.
 */
#include "core/sevenzip/sevenzip_header_writer.h"

#include <algorithm>

#include "core/sevenzip/sevenzip_format.h"

namespace morvek::sevenzip {
namespace {

// Writes one defined bit per digest, then the 32-bit values of the defined ones only. For example,
// {5, none, 7} gives bits 1,0,1 followed by two values.
void write_digests(ByteSink& out, const std::vector<std::optional<uint32_t>>& digests) {
  std::vector<bool> defined;
  for (const auto& digest : digests) defined.push_back(digest.has_value());
  out.defined_bits(defined);
  for (const auto& digest : digests) {
    if (digest) out.uint32(*digest);
  }
}

void write_coder(ByteSink& out, const Coder& coder) {
  std::vector<uint8_t> id;
  // Builds the method id big-endian with its leading zero bytes dropped. For example, 0x030101
  // gives 03 01 01. The id.empty() test keeps a single zero byte for method 0.
  for (uint64_t m = coder.method; m != 0 || id.empty(); m >>= 8) {
    id.insert(id.begin(), static_cast<uint8_t>(m));
  }
  const bool complex = coder.num_in_streams != 1 || coder.num_out_streams != 1;
  // The flag byte holds the id length in its low bits. 0x10 marks stream counts other than 1/1,
  // which are then written. 0x20 marks properties that follow.
  uint8_t flags = static_cast<uint8_t>(id.size());
  if (complex) flags |= 0x10;
  if (!coder.properties.empty()) flags |= 0x20;
  out.byte(flags);
  out.bytes(id);
  if (complex) {
    out.number(coder.num_in_streams);
    out.number(coder.num_out_streams);
  }
  if (!coder.properties.empty()) {
    out.number(coder.properties.size());
    out.bytes(coder.properties);
  }
}

void write_folder(ByteSink& out, const Folder& folder) {
  out.number(folder.coders.size());
  for (const Coder& coder : folder.coders) write_coder(out, coder);
  for (const BindPair& pair : folder.bind_pairs) {
    out.number(pair.in_index);
    out.number(pair.out_index);
  }
  // Stream indices are written only when the folder has more than one packed stream; with one, the
  // reader infers it.
  if (folder.packed_streams.size() > 1) {
    for (uint64_t index : folder.packed_streams) out.number(index);
  }
}

void write_streams_info(ByteSink& out, const StreamsInfo& streams, bool with_substreams) {
  if (!streams.pack_sizes.empty()) {
    out.byte(kPackInfo);
    out.number(streams.pack_pos);
    out.number(streams.pack_sizes.size());
    out.byte(kSize);
    for (uint64_t size : streams.pack_sizes) out.number(size);
    out.byte(kEnd);
  }
  if (!streams.folders.empty()) {
    out.byte(kUnpackInfo);
    out.byte(kFolder);
    out.number(streams.folders.size());
    out.byte(0);  // not external
    for (const Folder& folder : streams.folders) write_folder(out, folder);
    out.byte(kCodersUnpackSize);
    for (const Folder& folder : streams.folders) {
      for (uint64_t size : folder.unpack_sizes) out.number(size);
    }
    // The CRC list is written only if at least one folder has a CRC. Its defined bits then cover
    // every folder.
    if (std::any_of(streams.folders.begin(), streams.folders.end(),
                    [](const Folder& f) { return f.crc.has_value(); })) {
      std::vector<std::optional<uint32_t>> crcs;
      for (const Folder& folder : streams.folders) crcs.push_back(folder.crc);
      out.byte(kCrc);
      write_digests(out, crcs);
    }
    out.byte(kEnd);
  }
  if (with_substreams && !streams.folders.empty()) {
    out.byte(kSubStreamsInfo);
    out.byte(kNumUnpackStream);
    for (const Folder& folder : streams.folders) out.number(folder.num_substreams);
    out.byte(kSize);
    // `next` walks substream_sizes across all folders. The last size of each folder is never
    // written because it follows from the folder's unpack size. For example, 3 substreams write
    // entries next and next+1, and next then advances by 3.
    size_t next = 0;
    for (const Folder& folder : streams.folders) {
      for (uint64_t i = 0; i < folder.num_substreams; ++i, ++next) {
        if (i + 1 < folder.num_substreams) out.number(streams.substream_sizes[next]);
      }
    }
    out.byte(kCrc);
    // The substream CRCs are always written here, even when none is defined.
    write_digests(out, streams.substream_crcs);
    out.byte(kEnd);
  }
  out.byte(kEnd);
}

// One file property: its id, its size and its bytes.
void write_property(ByteSink& out, uint8_t id, const std::vector<uint8_t>& data) {
  out.number(id);
  out.number(data.size());
  out.bytes(data);
}

// The member pointer picks which time column to write. If no file has that time, nothing is
// written. Otherwise one property holds the defined bits, the external byte, and a 64-bit value
// for each file that has the time.
void write_times(ByteSink& out, uint8_t id, const std::vector<FileEntry>& files,
                 std::optional<platform::FileTime> FileEntry::*field) {
  std::vector<bool> defined;
  for (const FileEntry& file : files) defined.push_back((file.*field).has_value());
  if (std::none_of(defined.begin(), defined.end(), [](bool b) { return b; })) return;
  ByteSink column;
  column.defined_bits(defined);
  column.byte(0);  // not external
  for (const FileEntry& file : files) {
    if (file.*field) column.uint64(*(file.*field));
  }
  write_property(out, id, column.data());
}

void write_files_info(ByteSink& out, const std::vector<FileEntry>& files) {
  out.byte(kFilesInfo);
  out.number(files.size());
  std::vector<bool> empty_stream, empty_file;
  for (const FileEntry& file : files) {
    empty_stream.push_back(!file.has_stream);
    // empty_file has one entry per file without a stream. Its entry is true for a file and false
    // for a directory.
    if (!file.has_stream) empty_file.push_back(!file.is_dir);
  }
  // kEmptyStream is written only when some entry lacks a stream. kEmptyFile is added only if at
  // least one of those entries is not a directory.
  if (!empty_file.empty()) {
    ByteSink bits;
    bits.bits(empty_stream);
    write_property(out, kEmptyStream, bits.data());
    if (std::any_of(empty_file.begin(), empty_file.end(), [](bool b) { return b; })) {
      ByteSink file_bits;
      file_bits.bits(empty_file);
      write_property(out, kEmptyFile, file_bits.data());
    }
  }
  ByteSink names;
  names.byte(0);  // not external
  for (const FileEntry& file : files) {
    // Each name is written as UTF-16LE and terminated by two zero bytes.
    names.bytes(utf16le_from_utf8(file.name));
    names.byte(0);
    names.byte(0);
  }
  write_property(out, kName, names.data());
  write_times(out, kCTime, files, &FileEntry::ctime);
  write_times(out, kATime, files, &FileEntry::atime);
  write_times(out, kMTime, files, &FileEntry::mtime);
  out.byte(kEnd);
}

}  // namespace

std::vector<uint8_t> build_header(const Database& database) {
  ByteSink out;
  out.byte(kHeader);
  if (!database.streams.folders.empty()) {
    out.byte(kMainStreamsInfo);
    write_streams_info(out, database.streams, true);
  }
  if (!database.files.empty()) write_files_info(out, database.files);
  out.byte(kEnd);
  return std::move(out.data());
}

std::vector<uint8_t> build_encoded_header(const StreamsInfo& streams) {
  ByteSink out;
  out.byte(kEncodedHeader);
  // Substreams are left out because the packed header's folders are not split into files.
  write_streams_info(out, streams, false);
  return std::move(out.data());
}

}  // namespace morvek::sevenzip
