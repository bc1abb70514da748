/*
 * Turns a decoded 7z header into a Database. One ByteCursor is passed down through the readers in
 * the order the property IDs appear: first the streams info (pack sizes, folders with their coders
 * and bind pairs, then substream sizes and CRCs), then the files info, which gives each entry with
 * data the next substream's size and CRC. Every reader advances the shared cursor. Any truncation,
 * unknown ID or implausible count returns a Spanish message built by damaged. Several counts are
 * checked against the bytes left before their lists are allocated.
 */
#include "core/sevenzip/sevenzip_database.h"

#include <algorithm>
#include <numeric>

#include "core/sevenzip/sevenzip_format.h"

namespace morvek::sevenzip {
namespace {

using Error = std::unexpected<std::string>;

// Every parse failure is this fixed prefix followed by the part that was found damaged, so callers
// see a single kind of message.
Error damaged(std::string_view what) {
  return Error(std::string("cabecera 7z dañada: ") + std::string(what));
}

// Declares var_opt from expr and returns damaged(what) from the enclosing function when it is
// empty; otherwise binds var to the value. Because it declares two names, a name can only be used
// once per scope, which is why later reads bind `next` and then assign it to `id`.
#define SZ_READ(var, expr, what)            \
  auto var##_opt = (expr);                  \
  if (!var##_opt) return damaged(what);     \
  auto var = *var##_opt

// Expects `id` next.
std::expected<void, std::string> expect(ByteCursor& in, uint8_t id, std::string_view what) {
  SZ_READ(got, in.byte(), what);
  if (got != id) return damaged(what);
  return {};
}

// Reads the defined bits for `count` items, then one uint32 for each defined item; undefined items
// stay nullopt. The result has one slot per defined bit.
std::expected<std::vector<std::optional<uint32_t>>, std::string> read_digests(ByteCursor& in,
                                                                              uint64_t count) {
  SZ_READ(defined, in.defined_bits(count), "CRC");
  std::vector<std::optional<uint32_t>> digests(defined.size());
  for (size_t i = 0; i < defined.size(); ++i) {
    if (!defined[i]) continue;
    SZ_READ(crc, in.uint32(), "CRC");
    digests[i] = crc;
  }
  return digests;
}

// Reads the data position and the stream count, then properties until kEnd. kSize gives `count`
// sizes; kCrc is read only to be skipped.
std::expected<void, std::string> read_pack_info(ByteCursor& in, StreamsInfo& info) {
  SZ_READ(pack_pos, in.number(), "posición de los datos");
  SZ_READ(count, in.number(), "número de flujos");
  // Every pack stream needs at least one byte for its size.
  if (count > in.remaining()) return damaged("número de flujos");
  info.pack_pos = pack_pos;
  for (;;) {
    SZ_READ(id, in.byte(), "información de flujos");
    if (id == kEnd) break;
    if (id == kSize) {
      // A repeated kSize replaces the earlier sizes instead of appending to them. The check after
      // the loop then requires exactly `count` sizes, so a missing kSize fails whenever count is
      // above zero.
      info.pack_sizes.clear();
      for (uint64_t i = 0; i < count; ++i) {
        SZ_READ(size, in.number(), "tamaño de flujo");
        info.pack_sizes.push_back(size);
      }
    } else if (id == kCrc) {
      auto digests = read_digests(in, count);  // pack stream CRCs are not needed
      if (!digests) return std::unexpected(digests.error());
    } else {
      return damaged("información de flujos");
    }
  }
  if (info.pack_sizes.size() != count) return damaged("tamaños de flujos");
  return {};
}

// True when `index` is among the first `count` values of `list`.
bool listed(const std::vector<uint64_t>& list, uint64_t index) {
  return std::find(list.begin(), list.end(), index) != list.end();
}

// In the flags byte, the low nibble is the ID length (at most 8, so the ID fits in `method`), 0x10
// means explicit stream counts follow, and 0x20 means properties follow. A set bit in 0xC0 is
// rejected.
std::expected<Coder, std::string> read_coder(ByteCursor& in) {
  Coder coder;
  SZ_READ(flags, in.byte(), "códec");
  const size_t id_size = flags & 0x0F;
  if (id_size > 8 || (flags & 0xC0) != 0) return damaged("códec");
  SZ_READ(id, in.bytes(id_size), "códec");
  // The ID is read big-endian: the bytes 03 01 01 give method 0x030101.
  for (uint8_t b : id) coder.method = (coder.method << 8) | b;
  if (flags & 0x10) {
    SZ_READ(num_in, in.number(), "códec");
    // Without 0x10 the stream counts keep the values Coder starts with.
    SZ_READ(num_out, in.number(), "códec");
    if (num_in == 0 || num_in > kMaxStreamsPerCoder || num_out == 0 ||
        num_out > kMaxStreamsPerCoder) {
      return damaged("flujos de códec");
    }
    coder.num_in_streams = static_cast<uint32_t>(num_in);
    coder.num_out_streams = static_cast<uint32_t>(num_out);
  }
  if (flags & 0x20) {
    SZ_READ(size, in.number(), "propiedades");
    SZ_READ(props, in.bytes(size), "propiedades");
    coder.properties.assign(props.begin(), props.end());
  }
  return coder;
}

// Reads the coders, then total_out - 1 bind pairs, then the list of coder inputs that are fed from
// pack streams.
std::expected<Folder, std::string> read_folder(ByteCursor& in) {
  Folder folder;
  SZ_READ(num_coders, in.number(), "bloque");
  if (num_coders == 0 || num_coders > kMaxCodersPerFolder) return damaged("número de códecs");
  for (uint64_t c = 0; c < num_coders; ++c) {
    auto coder = read_coder(in);
    if (!coder) return std::unexpected(coder.error());
    folder.coders.push_back(std::move(*coder));
  }
  const uint64_t total_in = folder.num_in_streams();
  const uint64_t total_out = folder.num_out_streams();
  // A folder has one output left unbound, so total_out - 1 bind pairs; the coder inputs
  // they do not feed come from pack streams.
  if (total_out == 0 || total_out > total_in + 1) return damaged("enlaces de códecs");
  const uint64_t num_bind_pairs = total_out - 1;
  // Each coder input is fed either by a bind pair or by a pack stream, never both.
  std::vector<uint64_t> bound_in, bound_out;
  for (uint64_t i = 0; i < num_bind_pairs; ++i) {
    SZ_READ(in_index, in.number(), "enlace");
    SZ_READ(out_index, in.number(), "enlace");
    // Duplicate indices are rejected, so no input or output is bound twice.
    if (in_index >= total_in || out_index >= total_out || listed(bound_in, in_index) ||
        listed(bound_out, out_index)) {
      return damaged("enlace");
    }
    bound_in.push_back(in_index);
    bound_out.push_back(out_index);
    folder.bind_pairs.push_back({in_index, out_index});
  }
  const uint64_t num_packed = total_in - num_bind_pairs;
  std::vector<uint64_t> packed;
  // A single packed stream is not stored in the header. It is the one input that no bind pair
  // feeds, found by elimination.
  if (num_packed == 1) {
    for (uint64_t i = 0; i < total_in; ++i) {
      if (!listed(bound_in, i)) packed.push_back(i);
    }
  } else {
    for (uint64_t i = 0; i < num_packed; ++i) {
      SZ_READ(index, in.number(), "flujo empaquetado");
      if (index >= total_in || listed(bound_in, index) || listed(packed, index)) {
        return damaged("flujo empaquetado");
      }
      packed.push_back(index);
    }
  }
  if (packed.size() != num_packed) return damaged("flujo empaquetado");
  folder.packed_streams = std::move(packed);
  return folder;
}

// Expects kFolder, the folder count (limited by the bytes left), an external byte that must be
// zero, and the folders. Then, after kCodersUnpackSize, comes one size per output stream of each
// folder in folder order, and optionally kCrc with one CRC per folder, until kEnd.
std::expected<void, std::string> read_unpack_info(ByteCursor& in, StreamsInfo& info) {
  if (auto ok = expect(in, kFolder, "bloques"); !ok) return ok;
  SZ_READ(count, in.number(), "número de bloques");
  if (count > in.remaining()) return damaged("número de bloques");
  SZ_READ(external, in.byte(), "bloques");
  if (external != 0) return damaged("bloques externos");
  for (uint64_t i = 0; i < count; ++i) {
    auto folder = read_folder(in);
    if (!folder) return std::unexpected(folder.error());
    info.folders.push_back(std::move(*folder));
  }
  if (auto ok = expect(in, kCodersUnpackSize, "tamaños de bloque"); !ok) return ok;
  for (Folder& folder : info.folders) {
    for (uint64_t i = 0; i < folder.num_out_streams(); ++i) {
      SZ_READ(size, in.number(), "tamaño de bloque");
      folder.unpack_sizes.push_back(size);
    }
  }
  for (;;) {
    SZ_READ(id, in.byte(), "bloques");
    if (id == kEnd) return {};
    if (id != kCrc) return damaged("bloques");
    auto digests = read_digests(in, info.folders.size());
    if (!digests) return std::unexpected(digests.error());
    // A folder whose defined bit is clear gets nullopt as its CRC.
    for (size_t i = 0; i < info.folders.size(); ++i) info.folders[i].crc = (*digests)[i];
  }
}

// Each folder starts with one substream. kNumUnpackStream can override the counts. Sizes are
// listed for all substreams but the last of each folder, and the last one gets what remains: a
// 100-byte folder with sizes 30 and 50 gives a third substream of 20.
std::expected<void, std::string> read_substreams_info(ByteCursor& in, StreamsInfo& info) {
  for (Folder& folder : info.folders) folder.num_substreams = 1;
  SZ_READ(id, in.byte(), "subflujos");
  if (id == kNumUnpackStream) {
    uint64_t total = 0;
    for (Folder& folder : info.folders) {
      SZ_READ(n, in.number(), "subflujos");
      // Every substream but the last of a folder needs a size byte.
      if (n > in.remaining() + 1) return damaged("subflujos");
      folder.num_substreams = n;
      total += n;
      if (total > in.remaining() + info.folders.size()) return damaged("subflujos");
    }
    SZ_READ(next, in.byte(), "subflujos");
    id = next;
  }
  const bool has_sizes = id == kSize;
  for (const Folder& folder : info.folders) {
    // A folder with zero substreams adds no sizes and no CRCs.
    if (folder.num_substreams == 0) continue;
    const uint64_t folder_size = folder.unpack_size();
    uint64_t sum = 0;
    for (uint64_t i = 1; i < folder.num_substreams; ++i) {
      if (!has_sizes) return damaged("tamaños de subflujos");
      SZ_READ(size, in.number(), "tamaño de subflujo");
      // Keeps folder_size - sum from going below zero, so the remainder computed for the last
      // substream is a real size.
      if (size > folder_size - sum) return damaged("tamaño de subflujo");
      sum += size;
      info.substream_sizes.push_back(size);
    }
    info.substream_sizes.push_back(folder_size - sum);
  }
  if (has_sizes) {
    SZ_READ(next, in.byte(), "subflujos");
    id = next;
  }
  // CRCs: known from the folder when it has one substream and a CRC; listed otherwise.
  info.substream_crcs.clear();
  // Counts the substreams whose CRCs must be listed. Example: folder A with 1 substream and a CRC,
  // and folder B with 3 substreams, give unknown = 3, and kCrc then lists 3 digests, all for B.
  uint64_t unknown = 0;
  for (const Folder& folder : info.folders) {
    if (!(folder.num_substreams == 1 && folder.crc)) unknown += folder.num_substreams;
  }
  std::vector<std::optional<uint32_t>> listed(static_cast<size_t>(unknown));
  // Only kCrc or kEnd may follow here. A repeated kCrc replaces the earlier list.
  for (;;) {
    if (id == kEnd) break;
    if (id != kCrc) return damaged("subflujos");
    auto digests = read_digests(in, unknown);
    if (!digests) return std::unexpected(digests.error());
    listed = std::move(*digests);
    SZ_READ(next, in.byte(), "subflujos");
    id = next;
  }
  size_t next_listed = 0;
  for (const Folder& folder : info.folders) {
    if (folder.num_substreams == 1 && folder.crc) {
      info.substream_crcs.push_back(folder.crc);
    } else {
      for (uint64_t i = 0; i < folder.num_substreams; ++i) {
        // When no kCrc came, these entries stay nullopt.
        info.substream_crcs.push_back(listed[next_listed++]);
      }
    }
  }
  return {};
}

// The stage number enforces the order pack, unpack, substreams. For example, kPackInfo after
// kUnpackInfo is rejected because stage is already 2.
std::expected<StreamsInfo, std::string> read_streams_info(ByteCursor& in) {
  StreamsInfo info;
  // The three parts come in this order, each at most once.
  int stage = 0;
  bool has_substreams = false;
  for (;;) {
    SZ_READ(id, in.byte(), "información de flujos");
    std::expected<void, std::string> ok;
    if (id == kEnd) break;
    if (id == kPackInfo && stage < 1) {
      ok = read_pack_info(in, info);
      stage = 1;
    } else if (id == kUnpackInfo && stage < 2) {
      ok = read_unpack_info(in, info);
      stage = 2;
    } else if (id == kSubStreamsInfo && stage < 3) {
      ok = read_substreams_info(in, info);
      has_substreams = true;
      stage = 3;
    } else {
      return damaged("información de flujos");
    }
    if (!ok) return std::unexpected(ok.error());
  }
  // Without substreams info, each folder is one substream carrying its whole unpack size and its
  // folder CRC.
  if (!has_substreams) {
    for (const Folder& folder : info.folders) {
      info.substream_sizes.push_back(folder.unpack_size());
      info.substream_crcs.push_back(folder.crc);
    }
  }
  // Every folder reads its own pack streams, which must exist.
  uint64_t packed = 0;
  for (const Folder& folder : info.folders) packed += folder.packed_streams.size();
  // Only the total number of pack streams is compared here, not which stream belongs to which
  // folder.
  if (packed > info.pack_sizes.size()) return damaged("flujos empaquetados");
  return info;
}

// Reads the defined bits, an external byte that must be zero, and one 64-bit time per defined
// file. The member pointer lets this one reader fill ctime, atime or mtime.
std::expected<void, std::string> read_times(ByteCursor& in, uint64_t count,
                                            std::vector<FileEntry>& files,
                                            std::optional<platform::FileTime> FileEntry::*field) {
  SZ_READ(defined, in.defined_bits(count), "fechas");
  SZ_READ(external, in.byte(), "fechas");
  if (external != 0) return damaged("fechas externas");
  for (size_t i = 0; i < defined.size(); ++i) {
    if (!defined[i]) continue;
    SZ_READ(time, in.uint64(), "fechas");
    files[i].*field = time;
  }
  return {};
}

// The rest of the property is UTF-16 units of two bytes each. Each zero unit ends the current
// name, and names are assigned to files in order. There must be exactly one name per file, with no
// trailing unterminated units.
std::expected<void, std::string> read_names(ByteCursor& in, std::vector<FileEntry>& files) {
  SZ_READ(external, in.byte(), "nombres");
  if (external != 0) return damaged("nombres externos");
  if (in.remaining() % 2 != 0) return damaged("nombres");
  std::vector<uint16_t> units;
  size_t file = 0;
  while (in.remaining() > 0) {
    SZ_READ(raw, in.bytes(2), "nombres");
    // The low byte comes first.
    const uint16_t unit = static_cast<uint16_t>(raw[0] | raw[1] << 8);
    if (unit != 0) {
      units.push_back(unit);
      continue;
    }
    if (file >= files.size()) return damaged("nombres");
    files[file++].name = utf8_from_utf16(units);
    units.clear();
  }
  if (file != files.size() || !units.empty()) return damaged("nombres");
  return {};
}

// Reads the file count, then properties made of a type, a size and the property's bytes until
// kEnd. Each property is parsed in its own cursor over exactly `size` bytes, so the outer cursor
// always lands on the next property. The files are then matched against the substreams in order.
std::expected<std::vector<FileEntry>, std::string> read_files_info(ByteCursor& in,
                                                                   const StreamsInfo& streams) {
  SZ_READ(count, in.number(), "número de archivos");
  // Every file without data takes at least a byte of the header (its name's terminator is
  // two); files with data are substreams. Checked before the list is allocated.
  if (count > in.remaining() + streams.substream_sizes.size()) {
    return damaged("número de archivos");
  }
  std::vector<FileEntry> files(static_cast<size_t>(count));
  // All bits start false, so without kEmptyStream every file takes a substream.
  std::vector<bool> empty_stream(files.size()), empty_file, anti;
  uint64_t num_empty = 0;
  for (;;) {
    SZ_READ(type, in.number(), "archivos");
    if (type == kEnd) break;
    SZ_READ(size, in.number(), "archivos");
    SZ_READ(data, in.bytes(size), "archivos");
    ByteCursor property(data);
    std::expected<void, std::string> ok;
    switch (type) {
      case kEmptyStream: {
        // kEmptyStream resets the empty-file and anti bits to num_empty false values. A kEmptyFile
        // or kAnti that comes before it is therefore overwritten.
        SZ_READ(bits, property.bits(count), "flujos vacíos");
        empty_stream = std::move(bits);
        num_empty = static_cast<uint64_t>(std::count(empty_stream.begin(), empty_stream.end(), true));
        empty_file.assign(num_empty, false);
        anti.assign(num_empty, false);
        break;
      }
      case kEmptyFile: {
        SZ_READ(bits, property.bits(num_empty), "archivos vacíos");
        empty_file = std::move(bits);
        break;
      }
      case kAnti: {
        SZ_READ(bits, property.bits(num_empty), "anti");
        anti = std::move(bits);
        break;
      }
      case kName: ok = read_names(property, files); break;
      case kCTime: ok = read_times(property, count, files, &FileEntry::ctime); break;
      case kATime: ok = read_times(property, count, files, &FileEntry::atime); break;
      case kMTime: ok = read_times(property, count, files, &FileEntry::mtime); break;
      case kWinAttributes: {
        SZ_READ(defined, property.defined_bits(count), "atributos");
        SZ_READ(external, property.byte(), "atributos");
        if (external != 0) return damaged("atributos externos");
        for (size_t i = 0; i < defined.size(); ++i) {
          if (!defined[i]) continue;
          SZ_READ(attributes, property.uint32(), "atributos");
          files[i].attributes = attributes;
        }
        break;
      }
      default: break;  // kDummy, kStartPos and properties we do not use
    }
    if (!ok) return std::unexpected(ok.error());
  }
  size_t substream = 0;
  size_t empty_index = 0;
  for (size_t i = 0; i < files.size(); ++i) {
    FileEntry& file = files[i];
    if (empty_stream[i]) {
      // An entry without a stream is a folder unless its empty-file bit marks it as an empty file.
      file.is_dir = !empty_file[empty_index];
      file.is_anti = anti[empty_index];
      ++empty_index;
      continue;
    }
    if (substream >= streams.substream_sizes.size()) return damaged("archivos sin datos");
    file.has_stream = true;
    file.size = streams.substream_sizes[substream];
    file.crc = streams.substream_crcs[substream];
    ++substream;
  }
  // Every substream must end up with a file; leftovers are rejected.
  if (substream != streams.substream_sizes.size()) return damaged("datos sin archivo");
  return files;
}

// Skips each archive property by its size until kEnd.
std::expected<void, std::string> skip_archive_properties(ByteCursor& in) {
  for (;;) {
    SZ_READ(type, in.byte(), "propiedades del archivo");
    if (type == kEnd) return {};
    SZ_READ(size, in.number(), "propiedades del archivo");
    SZ_READ(skipped, in.bytes(size), "propiedades del archivo");
    (void)skipped;
  }
}

}  // namespace

uint64_t Folder::num_in_streams() const {
  uint64_t n = 0;
  for (const Coder& coder : coders) n += coder.num_in_streams;
  return n;
}

uint64_t Folder::num_out_streams() const {
  uint64_t n = 0;
  for (const Coder& coder : coders) n += coder.num_out_streams;
  return n;
}

// Gives the first output that no bind pair consumes, which is the folder's final output. Example:
// two coders whose bind pair uses output 1 give 0. When every output is bound, the result is 0.
uint64_t Folder::main_out_stream() const {
  const uint64_t outs = num_out_streams();
  for (uint64_t o = 0; o < outs; ++o) {
    if (std::none_of(bind_pairs.begin(), bind_pairs.end(),
                     [o](const BindPair& pair) { return pair.out_index == o; })) {
      return o;
    }
  }
  return 0;
}

// Expects kHeader, then optional archive properties (skipped), then optional main streams info and
// files info, in that order, ending with kEnd. Additional streams are refused.
std::expected<Database, std::string> parse_header(std::span<const uint8_t> header) {
  ByteCursor in(header);
  if (auto ok = expect(in, kHeader, "inicio"); !ok) return std::unexpected(ok.error());
  Database database;
  SZ_READ(id, in.byte(), "cabecera");
  if (id == kArchiveProperties) {
    if (auto ok = skip_archive_properties(in); !ok) return std::unexpected(ok.error());
    SZ_READ(next, in.byte(), "cabecera");
    id = next;
  }
  if (id == kAdditionalStreamsInfo) return damaged("flujos adicionales no soportados");
  if (id == kMainStreamsInfo) {
    auto streams = read_streams_info(in);
    if (!streams) return std::unexpected(streams.error());
    database.streams = std::move(*streams);
    SZ_READ(next, in.byte(), "cabecera");
    id = next;
  }
  if (id == kFilesInfo) {
    auto files = read_files_info(in, database.streams);
    if (!files) return std::unexpected(files.error());
    database.files = std::move(*files);
    SZ_READ(next, in.byte(), "cabecera");
    id = next;
  } else if (!database.streams.substream_sizes.empty()) {
    return damaged("datos sin archivo");
  }
  if (id != kEnd) return damaged("fin de cabecera");
  return database;
}

// An encoded header holds only the streams info that locates and describes the packed header.
std::expected<StreamsInfo, std::string> parse_encoded_header(std::span<const uint8_t> header) {
  ByteCursor in(header);
  if (auto ok = expect(in, kEncodedHeader, "inicio"); !ok) return std::unexpected(ok.error());
  return read_streams_info(in);
}

}  // namespace morvek::sevenzip
