#include "core/zip/zip_reader.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <utility>

#include "core/zip/zip_format.h"
#include "core/zip/zip_text.h"

namespace morvek::zip {
namespace {

// The central directory is read through a window of this size, so a huge claimed size
// costs no memory before the bytes are really there.
constexpr size_t kWindowSize = 64 * 1024;

struct EndRecords {
  uint64_t entries = 0;
  // The count comes from a ZIP64 record. Otherwise it is the end record's 16 bits, which
  // writers that leave out the ZIP64 records let wrap past 65,535 entries or set to 0xFFFF.
  bool zip64 = false;
  uint64_t central_size = 0;
  uint64_t central_offset = 0;
  uint64_t central_end = 0;  // where the records after the directory begin
  std::vector<uint8_t> comment;
  // The records name another disk, or more than one (see spans_disks).
  bool spans_disks = false;
};

Result<void> read_exact(const ReadSource& source, uint64_t offset, std::span<uint8_t> out) {
  auto ok = source.read_at(offset, out);
  if (!ok) return std::unexpected(ArchiveError(ok.error()));
  return {};
}

// The end records as they are found, their fields not yet checked against the file.
Result<EndRecords> find_end_records(const ReadSource& source) {
  const uint64_t size = source.size();
  if (size < kEndRecordSize) return std::unexpected(zip_error("no es un archivo zip (demasiado corto)"));
  const size_t tail_size = static_cast<size_t>(std::min<uint64_t>(size, kEndRecordSize + kMaxCommentSize));
  std::vector<uint8_t> tail(tail_size);
  MORVEK_TRY(read_exact(source, size - tail_size, tail));

  // The last signature whose comment fits in what follows it.
  std::optional<size_t> found;
  for (size_t pos = tail_size - kEndRecordSize + 1; pos-- > 0;) {
    if (load_u32(tail, pos) != kEndRecordSignature) continue;
    if (pos + kEndRecordSize + load_u16(tail, pos + 20) <= tail_size) {
      found = pos;
      break;
    }
  }
  if (!found) {
    return std::unexpected(zip_error("no es un archivo zip (falta el final del directorio central)"));
  }
  const std::span<const uint8_t> record = std::span(tail).subspan(*found, kEndRecordSize);
  const uint64_t end_position = size - tail_size + *found;

  EndRecords out;
  out.entries = load_u16(record, 10);
  out.central_size = load_u32(record, 12);
  out.central_offset = load_u32(record, 16);
  out.central_end = end_position;
  out.spans_disks = load_u16(record, 4) != 0 || load_u16(record, 6) != 0 ||
                    load_u16(record, 8) != load_u16(record, 10);
  const auto comment = std::span(tail).subspan(*found + kEndRecordSize, load_u16(record, 20));
  out.comment.assign(comment.begin(), comment.end());

  bool has_locator = false;
  std::array<uint8_t, kZip64LocatorSize> locator{};
  if (end_position >= kZip64LocatorSize) {
    MORVEK_TRY(read_exact(source, end_position - kZip64LocatorSize, locator));
    has_locator = load_u32(locator, 0) == kZip64LocatorSignature;
  }
  if (!has_locator) {
    // Some writers leave out the ZIP64 records when only the 16-bit count is full; the
    // directory is then read by its size. A marked offset or size cannot be done without.
    if (out.central_offset == kZip64Marker32 || out.central_size == kZip64Marker32) {
      return std::unexpected(zip_error("falta el registro ZIP64 del final"));
    }
  } else {
    const uint64_t record64_offset = load_u64(locator, 8);
    const uint64_t locator_offset = end_position - kZip64LocatorSize;
    if (record64_offset > locator_offset || locator_offset - record64_offset < kZip64EndRecordSize) {
      return std::unexpected(zip_error("registro ZIP64 del final fuera del archivo"));
    }
    std::array<uint8_t, kZip64EndRecordSize> record64{};
    MORVEK_TRY(read_exact(source, record64_offset, record64));
    if (load_u32(record64, 0) != kZip64EndRecordSignature) {
      return std::unexpected(zip_error("registro ZIP64 del final dañado"));
    }
    out.zip64 = true;
    out.entries = load_u64(record64, 32);
    out.central_size = load_u64(record64, 40);
    out.central_offset = load_u64(record64, 48);
    out.central_end = record64_offset;
    // These replace the end record's fields, which may hold the 0xFFFF marker instead.
    out.spans_disks = load_u32(locator, 4) != 0 || load_u32(locator, 16) > 1 ||
                      load_u32(record64, 16) != 0 || load_u32(record64, 20) != 0 ||
                      load_u64(record64, 24) != out.entries;
  }
  return out;
}

Result<EndRecords> read_end_records(const ReadSource& source) {
  MORVEK_ASSIGN_OR_RETURN(EndRecords out, find_end_records(source));
  if (out.central_offset > out.central_end || out.central_end - out.central_offset < out.central_size) {
    return std::unexpected(zip_error("directorio central fuera del archivo"));
  }
  const bool marked = !out.zip64 && out.entries == kZip64Marker16;
  if (!marked && out.entries > out.central_size / kCentralHeaderSize) {
    return std::unexpected(zip_error("el número de entradas no cabe en el directorio central"));
  }
  return out;
}

// A ZIP64 count is exact. The end record's 16 bits keep only the low bits of a count past
// 65,535, and some writers store 0xFFFF there instead.
bool count_agrees(const EndRecords& end, uint64_t headers) {
  if (end.zip64) return headers == end.entries;
  return end.entries == kZip64Marker16 || headers % 0x10000 == end.entries;
}

// A stated size one header short or more leaves a header beginning right where the
// directory should end: the directory is damaged, not shorter.
Result<void> check_nothing_follows(const ReadSource& source, uint64_t directory_end,
                                   uint64_t records_begin) {
  if (records_begin - directory_end < 4) return {};
  std::array<uint8_t, 4> signature{};
  MORVEK_TRY(read_exact(source, directory_end, signature));
  if (load_u32(signature, 0) == kCentralHeaderSignature) {
    return std::unexpected(zip_error("el tamaño del directorio central no coincide con sus cabeceras"));
  }
  return {};
}

// Sequential reads of a range of the source through a window.
class RangeReader {
 public:
  RangeReader(const ReadSource& source, uint64_t begin, uint64_t end)
      : source_(source), position_(begin), end_(end) {}

  // The next `n` bytes (valid until the next call), or Zip `what` when the range ends first.
  Result<std::span<const uint8_t>> take(size_t n, std::string_view what) {
    if (end_ - position_ < n) return std::unexpected(zip_error(what));
    if (window_end_ - window_pos_ < n) {
      const size_t keep = window_end_ - window_pos_;
      std::copy(window_.begin() + static_cast<std::ptrdiff_t>(window_pos_),
                window_.begin() + static_cast<std::ptrdiff_t>(window_end_), window_.begin());
      const size_t want = static_cast<size_t>(std::min<uint64_t>(
          std::max(n, kWindowSize) - keep, end_ - position_ - keep));
      window_.resize(std::max(window_.size(), keep + want));
      MORVEK_TRY(read_exact(source_, position_ + keep, std::span(window_).subspan(keep, want)));
      window_pos_ = 0;
      window_end_ = keep + want;
    }
    auto out = std::span<const uint8_t>(window_).subspan(window_pos_, n);
    window_pos_ += n;
    position_ += n;
    return out;
  }

  uint64_t position() const { return position_; }

 private:
  const ReadSource& source_;
  uint64_t position_;
  uint64_t end_;
  std::vector<uint8_t> window_;
  size_t window_pos_ = 0;
  size_t window_end_ = 0;
};

// Fills the 64-bit values that the header marked as being in the ZIP64 block.
Result<void> apply_zip64(ZipEntry& entry, std::span<const uint8_t> extra, bool size_marked,
                         bool compressed_marked, bool offset_marked) {
  if (!size_marked && !compressed_marked && !offset_marked) return {};
  auto block = find_extra_block(extra, kExtraZip64);
  if (!block) return std::unexpected(zip_error("falta el campo ZIP64 de una entrada"));
  ByteReader reader(block->data);
  if (size_marked) entry.uncompressed_size = reader.u64();
  if (compressed_marked) entry.compressed_size = reader.u64();
  if (offset_marked) entry.local_header_offset = reader.u64();
  if (!reader.ok()) return std::unexpected(zip_error("campo ZIP64 de una entrada demasiado corto"));
  return {};
}

Result<void> apply_encryption(ZipEntry& entry, std::span<const uint8_t> extra) {
  entry.compression = entry.method;
  if (entry.method == kMethodAes) {
    auto block = find_extra_block(extra, kExtraAes);
    if (!block || block->data.size() < kAesExtraDataSize) {
      entry.encryption = Encryption::Unsupported;
      return {};
    }
    ByteReader reader(block->data);
    const uint16_t version = reader.u16();
    const auto vendor = reader.bytes(2);
    const uint8_t strength = reader.u8();
    entry.compression = reader.u16();
    if ((version != 1 && version != 2) || vendor[0] != 'A' || vendor[1] != 'E' || strength < 1 ||
        strength > 3) {
      return std::unexpected(zip_error("campo AES de una entrada dañado"));
    }
    entry.aes_version = static_cast<uint8_t>(version);
    entry.aes_strength = static_cast<codec::AesStrength>(strength);
    entry.encryption = Encryption::WinZipAes;
    return {};
  }
  if (!entry.encrypted()) return {};
  entry.encryption =
      (entry.flags & kFlagStrongEncryption) != 0 ? Encryption::Unsupported : Encryption::ZipCrypto;
  return {};
}

Result<ZipEntry> read_central_header(RangeReader& reader) {
  MORVEK_ASSIGN_OR_RETURN(auto fixed, reader.take(kCentralHeaderSize, "directorio central incompleto"));
  if (load_u32(fixed, 0) != kCentralHeaderSignature) {
    return std::unexpected(zip_error("cabecera del directorio central dañada"));
  }
  ZipEntry entry;
  entry.version_made_by = load_u16(fixed, 4);
  entry.version_needed = load_u16(fixed, 6);
  entry.flags = load_u16(fixed, 8);
  entry.method = load_u16(fixed, 10);
  entry.modified = {load_u16(fixed, 14), load_u16(fixed, 12)};
  entry.crc32 = load_u32(fixed, 16);
  entry.compressed_size = load_u32(fixed, 20);
  entry.uncompressed_size = load_u32(fixed, 24);
  const size_t name_length = load_u16(fixed, 28);
  const size_t extra_length = load_u16(fixed, 30);
  const size_t comment_length = load_u16(fixed, 32);
  entry.internal_attributes = load_u16(fixed, 36);
  entry.external_attributes = load_u32(fixed, 38);
  entry.local_header_offset = load_u32(fixed, 42);

  MORVEK_ASSIGN_OR_RETURN(auto variable, reader.take(name_length + extra_length + comment_length,
                                                     "directorio central incompleto"));
  const auto name = variable.first(name_length);
  const auto extra = variable.subspan(name_length, extra_length);
  const auto comment = variable.subspan(name_length + extra_length);
  entry.raw_name.assign(name.begin(), name.end());
  entry.name = entry_name_text(entry.raw_name, (entry.flags & kFlagUtf8) != 0);
  entry.comment.assign(comment.begin(), comment.end());
  MORVEK_TRY(apply_zip64(entry, extra, entry.uncompressed_size == kZip64Marker32,
                         entry.compressed_size == kZip64Marker32,
                         entry.local_header_offset == kZip64Marker32));
  MORVEK_TRY(apply_encryption(entry, extra));
  entry.extra = remove_extra_blocks(extra, kExtraZip64);
  return entry;
}

// The flag bits a local header must share with the central directory: those that change
// how the entry's bytes are read. Writers differ harmlessly in the others (the UTF-8 flag,
// the compression options), and unzip and 7-Zip let them.
constexpr uint16_t kFlagsThatMustAgree =
    kFlagEncrypted | kFlagDataDescriptor | kFlagStrongEncryption;

// The sizes a local header gives: its own fields, or those of its ZIP64 block where they
// hold the marker. None when a marked size has no value there.
std::optional<std::pair<uint64_t, uint64_t>> local_sizes(std::span<const uint8_t> header,
                                                         std::span<const uint8_t> extra) {
  uint64_t uncompressed = load_u32(header, 22);
  uint64_t compressed = load_u32(header, 18);
  if (uncompressed != kZip64Marker32 && compressed != kZip64Marker32) {
    return {{uncompressed, compressed}};
  }
  const auto block = find_extra_block(extra, kExtraZip64);
  if (!block) return std::nullopt;
  ByteReader reader(block->data);
  // A local block holds both sizes, the uncompressed one first, whichever are marked;
  // a shorter one, only the marked ones.
  const bool both = block->data.size() >= 16;
  if (both || uncompressed == kZip64Marker32) uncompressed = reader.u64();
  if (both || compressed == kZip64Marker32) compressed = reader.u64();
  if (!reader.ok()) return std::nullopt;
  return {{uncompressed, compressed}};
}

// Which of the fields that say how to read the entry its local header gives otherwise
// than the central directory; none when they agree. Where a data descriptor follows the
// data, the local CRC and sizes may be left 0 and are not compared.
std::optional<std::string_view> local_disagreement(const ZipEntry& entry,
                                                   std::span<const uint8_t> header,
                                                   std::span<const uint8_t> name,
                                                   std::span<const uint8_t> extra) {
  if (((load_u16(header, 6) ^ entry.flags) & kFlagsThatMustAgree) != 0) return "indicadores";
  if (load_u16(header, 8) != entry.method) return "método";
  // Byte for byte: a name that only reads the same (another encoding, a Unicode path
  // field) is still another name.
  const std::string_view name_text(reinterpret_cast<const char*>(name.data()), name.size());
  if (name_text != entry.raw_name) return "nombre";
  if ((entry.flags & kFlagDataDescriptor) != 0) return std::nullopt;
  if (load_u32(header, 14) != entry.crc32) return "CRC";
  const auto sizes = local_sizes(header, extra);
  if (!sizes || sizes->first != entry.uncompressed_size || sizes->second != entry.compressed_size) {
    return "tamaños";
  }
  return std::nullopt;
}

}  // namespace

ArchiveError zip_error(std::string_view what) { return ArchiveError::zip(std::string(what)); }

ArchiveError content_read_failure(const ZipEntry& entry, ArchiveError error) {
  if (entry.encrypted() && entry.encryption != Encryption::WinZipAes) {
    return ArchiveError::wrong_password();
  }
  return error;
}

bool ZipEntry::is_dir() const {
  return !name.empty() && (name.back() == '/' || name.back() == '\\');
}

Result<ZipArchive> ZipArchive::open(std::shared_ptr<const ReadSource> source) {
  MORVEK_ASSIGN_OR_RETURN(EndRecords end, read_end_records(*source));
  ZipArchive archive;
  archive.comment_ = std::move(end.comment);
  archive.central_offset_ = end.central_offset;
  const uint64_t directory_end = end.central_offset + end.central_size;
  // Bounded by the directory's real size (checked above), not by the claimed count alone.
  if (end.entries <= end.central_size / kCentralHeaderSize) {
    archive.entries_.reserve(static_cast<size_t>(end.entries));
  }
  RangeReader reader(*source, end.central_offset, directory_end);
  // The headers are read to the directory's stated end, whatever the count says (each
  // takes at least 46 bytes, so the loop ends with the directory): they must use up its
  // bytes exactly, a header cut by the end being damage. Only then is the count compared
  // with them, so that a count or a size that leaves headers out is never read as a
  // shorter archive.
  while (reader.position() < directory_end) {
    MORVEK_ASSIGN_OR_RETURN(ZipEntry entry, read_central_header(reader));
    if (entry.local_header_offset > end.central_offset ||
        end.central_offset - entry.local_header_offset < kLocalHeaderSize) {
      return std::unexpected(zip_error("entrada fuera del archivo: " + entry.name));
    }
    archive.entries_.push_back(std::move(entry));
  }
  MORVEK_TRY(check_nothing_follows(*source, directory_end, end.central_end));
  if (!count_agrees(end, archive.entries_.size())) {
    return std::unexpected(zip_error("el número de entradas no coincide con el directorio central"));
  }
  archive.source_ = std::move(source);
  return archive;
}

Result<ZipArchive> ZipArchive::open_file(const std::filesystem::path& path) {
  auto source = FileSource::open(path);
  if (!source) return std::unexpected(ArchiveError(source.error()));
  return open(std::shared_ptr<const ReadSource>(std::move(*source)));
}

Result<bool> spans_disks(const ReadSource& source) {
  MORVEK_ASSIGN_OR_RETURN(const EndRecords end, find_end_records(source));
  return end.spans_disks;
}

Result<void> refuse_split_set(const ReadSource& source, std::string_view action,
                              std::string_view archive) {
  MORVEK_ASSIGN_OR_RETURN(const bool split, spans_disks(source));
  if (!split) return {};
  return std::unexpected(ArchiveError::unsupported(std::string(action) +
                                                   " un zip dividido en varias partes: " +
                                                   std::string(archive)));
}

Result<EntrySpan> ZipArchive::locate(size_t index) const {
  const ZipEntry& entry = entries_.at(index);
  // One read usually takes the whole header: its name and extra field are mostly those of
  // the central record (a ZIP64 block bigger). open() left at least a header's room.
  const uint64_t room = central_offset_ - entry.local_header_offset;
  const size_t guess = kLocalHeaderSize + entry.raw_name.size() + entry.extra.size() + 20;
  std::vector<uint8_t> bytes(static_cast<size_t>(std::min<uint64_t>(room, guess)));
  MORVEK_TRY(read_exact(*source_, entry.local_header_offset, bytes));
  if (load_u32(bytes, 0) != kLocalHeaderSignature) {
    return std::unexpected(zip_error("cabecera local dañada: " + entry.name));
  }
  const size_t name_length = load_u16(bytes, 26);
  const size_t extra_length = load_u16(bytes, 28);
  EntrySpan span;
  span.header_offset = entry.local_header_offset;
  span.data_offset = entry.local_header_offset + kLocalHeaderSize + name_length + extra_length;
  if (span.data_offset > central_offset_ || central_offset_ - span.data_offset < entry.compressed_size) {
    return std::unexpected(zip_error("datos de una entrada fuera del archivo: " + entry.name));
  }
  const size_t header_size = kLocalHeaderSize + name_length + extra_length;
  if (bytes.size() < header_size) {
    const size_t got = bytes.size();
    bytes.resize(header_size);
    MORVEK_TRY(read_exact(*source_, entry.local_header_offset + got, std::span(bytes).subspan(got)));
  }
  const auto header = std::span<const uint8_t>(bytes);
  const auto local_name = header.subspan(kLocalHeaderSize, name_length);
  const auto local_extra = header.subspan(kLocalHeaderSize + name_length, extra_length);
  if (const auto field =
          local_disagreement(entry, header.first(kLocalHeaderSize), local_name, local_extra)) {
    return std::unexpected(zip_error("la cabecera local no coincide con el directorio central (" +
                                     std::string(*field) + "): " + entry.name));
  }
  span.data_end = span.data_offset + entry.compressed_size;
  span.end = span.data_end;
  if ((entry.flags & kFlagDataDescriptor) != 0) {
    // Sizes follow the data: 8-byte ones when the local header had a ZIP64 block.
    const bool wide = find_extra_block(local_extra, kExtraZip64).has_value() ||
                      entry.compressed_size >= kZip64Marker32 ||
                      entry.uncompressed_size >= kZip64Marker32;
    uint64_t length = 4 + (wide ? 16 : 8);
    if (central_offset_ - span.data_end >= 4) {
      std::array<uint8_t, 4> signature{};
      MORVEK_TRY(read_exact(*source_, span.data_end, signature));
      if (load_u32(signature, 0) == 0x08074b50) length += 4;
    }
    if (central_offset_ - span.data_end < length) {
      return std::unexpected(zip_error("descriptor de datos fuera del archivo: " + entry.name));
    }
    span.end += length;
  }
  return span;
}

}  // namespace morvek::zip
