/*
 * Writes ZIP archives entry by entry to an OutputFile. begin_entry writes a local header whose CRC
 * and sizes are zeros or ZIP64 markers. Data then flows through the optional deflate encoder and
 * the optional AES cipher, and end_entry patches the header at its recorded offset and keeps the
 * finished ZipEntry in central_. Starting, copying or finishing first closes any open entry.
 * finish writes one central header per kept record, ZIP64 records when a count, size or offset no
 * longer fits, and the end record.
 */
#include "core/zip/archive_writer.h"

#include <algorithm>
#include <array>

#include "core/codec/crc32.h"
#include "core/zip/zip_format.h"
#include "core/zip/zip_text.h"
#include "platform/system_info.h"

namespace morvek::zip {
namespace {

constexpr uint32_t kDirectoryMode = 040755;
constexpr size_t kCopyChunk = 1024 * 1024;
// Two 64-bit values, uncompressed then compressed size, reserved here as zeros and patched by
// end_entry.
constexpr size_t kZip64LocalFieldSize = 16;

Result<void> io(std::expected<void, platform::IoError> result) {
  if (!result) return std::unexpected(ArchiveError(result.error()));
  return {};
}

// The AE-2 block fixes strength at Aes256, the only strength begin_entry encrypts with. It also
// carries the entry's real compression method, because the header's method field shows the AES
// method.
std::vector<uint8_t> aes_extra_block(uint16_t compression) {
  std::vector<uint8_t> block;
  ByteWriter w(block);
  w.u16(kExtraAes);
  w.u16(kAesExtraDataSize);
  w.u16(2);  // AE-2
  w.bytes(std::string_view("AE"));
  w.u8(static_cast<uint8_t>(codec::AesStrength::Aes256));
  w.u16(compression);
  return block;
}

// The central ZIP64 block: only the values that do not fit in their 32-bit fields.
std::vector<uint8_t> central_zip64_block(const ZipEntry& e) {
  std::vector<uint8_t> values;
  ByteWriter w(values);
  if (e.uncompressed_size >= kZip64Marker32) w.u64(e.uncompressed_size);
  if (e.compressed_size >= kZip64Marker32) w.u64(e.compressed_size);
  if (e.local_header_offset >= kZip64Marker32) w.u64(e.local_header_offset);
  if (values.empty()) return values;
  std::vector<uint8_t> block;
  ByteWriter b(block);
  b.u16(kExtraZip64);
  b.u16(static_cast<uint16_t>(values.size()));
  b.bytes(values);
  return block;
}

// A value equal to the marker also counts as not fitting, matching central_zip64_block, so a
// marker in a 32-bit field always means the real value is in the ZIP64 block.
uint32_t field32(uint64_t value) {
  return value >= kZip64Marker32 ? kZip64Marker32 : static_cast<uint32_t>(value);
}

Result<void> append_central_header(std::vector<uint8_t>& out, const ZipEntry& e) {
  std::vector<uint8_t> extra = central_zip64_block(e);
  extra.insert(extra.end(), e.extra.begin(), e.extra.end());
  // The ZIP64 block goes before the entry's own extra data, and the whole must fit the 16-bit
  // length field.
  if (extra.size() > 0xffff) return std::unexpected(zip_error("campo extra demasiado largo: " + e.name));
  // The needed version is raised to ZIP64 only when a ZIP64 block was added, which is exactly when
  // extra grew past e.extra.
  const uint16_t needed = extra.size() > e.extra.size()
                              ? std::max(e.version_needed, kVersionZip64)
                              : e.version_needed;
  ByteWriter w(out);
  w.u32(kCentralHeaderSignature);
  w.u16(e.version_made_by);
  w.u16(needed);
  w.u16(e.flags);
  w.u16(e.method);
  w.u16(e.modified.time);
  w.u16(e.modified.date);
  w.u32(e.crc32);
  w.u32(field32(e.compressed_size));
  w.u32(field32(e.uncompressed_size));
  w.u16(static_cast<uint16_t>(e.raw_name.size()));
  w.u16(static_cast<uint16_t>(extra.size()));
  w.u16(static_cast<uint16_t>(e.comment.size()));
  w.u16(0);  // disk
  w.u16(e.internal_attributes);
  w.u32(e.external_attributes);
  w.u32(field32(e.local_header_offset));
  w.bytes(e.raw_name);
  w.bytes(extra);
  w.bytes(e.comment);
  return {};
}

}  // namespace

Result<ZipWriter> ZipWriter::append(platform::OutputFile& out, const ZipArchive& archive) {
  ZipWriter writer(out);
  // Keeps the existing entries and seeks to the old central directory, so new entries are written
  // over it and finish writes a directory covering old and new.
  writer.central_ = archive.entries();
  writer.comment_ = archive.comment();
  MORVEK_TRY(io(out.seek(archive.central_directory_offset())));
  return writer;
}

Result<void> ZipWriter::put(std::span<const uint8_t> data) { return io(out_.write(data)); }

Result<void> ZipWriter::begin_entry(std::string_view name, const EntryOptions& options,
                                    bool is_dir) {
  MORVEK_TRY(end_entry());
  const std::string_view stored = options.stored_name ? options.stored_name->bytes : name;
  if (stored.size() > 0xffff) return std::unexpected(zip_error("nombre demasiado largo"));
  const bool encrypt = !is_dir && options.password.has_value();
  const uint16_t compression = is_dir ? kMethodStored : options.method;
  if (compression != kMethodStored && compression != kMethodDeflate) {
    return std::unexpected(zip_error("método de compresión no admitido"));
  }

  OpenEntry entry;
  ZipEntry& r = entry.record;
  r.name = std::string(name);
  r.raw_name = std::string(stored);
  const bool utf8 = options.stored_name ? options.stored_name->utf8 : needs_utf8_flag(name);
  r.flags = static_cast<uint16_t>((encrypt ? kFlagEncrypted : 0) | (utf8 ? kFlagUtf8 : 0));
  r.compression = compression;
  // Encrypted entries show the AES method in the header and keep the real compression in
  // record.compression and in the AES extra block.
  r.method = encrypt ? kMethodAes : compression;
  r.modified = options.modified;
  r.local_header_offset = out_.position();
  r.version_needed = encrypt ? kVersionAes : options.large_file ? kVersionZip64 : kVersionDefault;
  if (options.unix_mode) {
    const uint32_t mode = is_dir ? kDirectoryMode : *options.unix_mode;
    r.version_made_by = kVersionMadeByUnix;
    // The Unix mode goes in the upper 16 bits of the external attributes, and directories also get
    // the DOS directory bit in the low bits.
    r.external_attributes = (mode << 16) | (is_dir ? kDosDirectoryAttribute : 0);
  } else {
    r.version_made_by = kVersionMadeByUnix & 0xff;  // MS-DOS attributes only
    r.external_attributes = is_dir ? kDosDirectoryAttribute : 0;
  }
  if (encrypt) {
    r.encryption = Encryption::WinZipAes;
    r.aes_version = 2;
    r.extra = aes_extra_block(compression);
  }

  std::vector<uint8_t> local_extra;
  ByteWriter x(local_extra);
  if (options.large_file) {
    x.u16(kExtraZip64);
    x.u16(kZip64LocalFieldSize);
    x.u64(0);
    x.u64(0);
  }
  x.bytes(r.extra);

  std::vector<uint8_t> header;
  ByteWriter w(header);
  w.u32(kLocalHeaderSignature);
  w.u16(r.version_needed);
  w.u16(r.flags);
  w.u16(r.method);
  w.u16(r.modified.time);
  w.u16(r.modified.date);
  w.u32(0);  // CRC, patched
  w.u32(options.large_file ? kZip64Marker32 : 0);
  w.u32(options.large_file ? kZip64Marker32 : 0);
  w.u16(static_cast<uint16_t>(r.raw_name.size()));
  w.u16(static_cast<uint16_t>(local_extra.size()));
  w.bytes(r.raw_name);
  w.bytes(local_extra);
  if (options.large_file) {
    // The ZIP64 placeholder is first in the local extra data, so this points past its id and size:
    // with a 5-byte name at offset 1000 it is 1000 + kLocalHeaderSize + 5 + 4. It is never 0 when
    // set, so 0 means no ZIP64 field.
    entry.zip64_field_offset = r.local_header_offset + kLocalHeaderSize + r.raw_name.size() + 4;
  }
  MORVEK_TRY(put(header));
  entry.data_start = out_.position();

  if (encrypt) {
    constexpr auto kEncrypt = codec::WinZipAesCipher::Direction::Encrypt;
    constexpr auto kStrength = codec::AesStrength::Aes256;
    std::vector<uint8_t> salt(codec::winzip_aes_salt_size(kStrength));
    const DerivedAesKey* ahead = options.aes_key ? &*options.aes_key : nullptr;
    // A key derived ahead is used only if it is Aes256 with a salt of the right size; otherwise a
    // random salt is drawn and the key is derived from the password here.
    if (ahead != nullptr && (ahead->key.strength != kStrength || ahead->salt.size() != salt.size())) {
      ahead = nullptr;
    }
    if (ahead != nullptr) {
      salt = ahead->salt;
    } else {
      MORVEK_TRY(io(platform::fill_random(salt)));
    }
    auto cipher = ahead != nullptr ? codec::WinZipAesCipher::create(ahead->key, kEncrypt)
                                   : codec::WinZipAesCipher::create(*options.password, salt, kStrength, kEncrypt);
    if (!cipher) return std::unexpected(zip_error(cipher.error()));
    MORVEK_TRY(put(salt));
    MORVEK_TRY(put(cipher->verifier()));
    entry.cipher = std::move(*cipher);
  }
  if (compression == kMethodDeflate) {
    auto encoder = codec::DeflateEncoder::create(options.level, options.deflate_threads);
    if (!encoder) return std::unexpected(zip_error(encoder.error()));
    entry.encoder = std::move(*encoder);
  }
  open_ = std::move(entry);
  return {};
}

Result<void> ZipWriter::add_directory(std::string_view name, const EntryOptions& options) {
  MORVEK_TRY(begin_entry(name, options, true));
  return end_entry();
}

Result<void> ZipWriter::start_file(std::string_view name, const EntryOptions& options) {
  return begin_entry(name, options, false);
}

Result<void> ZipWriter::emit(std::vector<uint8_t>& data) {
  if (data.empty()) return {};
  if (open_->cipher) {
    if (auto ok = open_->cipher->process(data); !ok) return std::unexpected(zip_error(ok.error()));
  }
  MORVEK_TRY(put(data));
  data.clear();
  return {};
}

Result<void> ZipWriter::write(std::span<const uint8_t> data) {
  if (!open_) return std::unexpected(zip_error("no hay ninguna entrada abierta"));
  ZipEntry& r = open_->record;
  // CRC and uncompressed size are taken over the caller's plain bytes, before compression and
  // encryption.
  r.crc32 = codec::crc32_update(r.crc32, data);
  r.uncompressed_size += data.size();
  scratch_.clear();
  if (open_->encoder) {
    if (auto ok = open_->encoder->update(data, scratch_); !ok) return std::unexpected(zip_error(ok.error()));
    // The encoder may produce nothing for a small input, and emit then writes nothing.
    return emit(scratch_);
  }
  if (!open_->cipher) return put(data);
  scratch_.assign(data.begin(), data.end());
  return emit(scratch_);
}

Result<void> ZipWriter::end_entry() {
  if (!open_) return {};
  // open_ is cleared before any step that can fail, so after a failure no entry stays open and
  // this one is not added to central_.
  OpenEntry entry = std::move(*open_);
  open_.reset();
  ZipEntry& r = entry.record;
  if (entry.encoder) {
    scratch_.clear();
    // The encoder's remaining output must still pass through the cipher before the authentication
    // code is computed.
    if (auto ok = entry.encoder->finish(scratch_); !ok) return std::unexpected(zip_error(ok.error()));
    if (entry.cipher) {
      if (auto ok = entry.cipher->process(scratch_); !ok) return std::unexpected(zip_error(ok.error()));
    }
    MORVEK_TRY(put(scratch_));
  }
  if (entry.cipher) {
    auto code = entry.cipher->authentication_code();
    if (!code) return std::unexpected(zip_error(code.error()));
    MORVEK_TRY(put(*code));
    r.crc32 = 0;  // AE-2 records no CRC
  }
  // Reduces to position minus data_start: everything after the local header, including AES salt,
  // verifier and authentication code. For example, data_start 100 and position 131 give 31.
  r.compressed_size = out_.position() - r.local_header_offset -
                      (entry.data_start - r.local_header_offset);
  // Without a ZIP64 field in the local header, sizes at or past the 32-bit marker cannot be
  // recorded, so the entry fails after its data has been written.
  if (entry.zip64_field_offset == 0 &&
      (r.compressed_size >= kZip64Marker32 || r.uncompressed_size >= kZip64Marker32)) {
    return std::unexpected(zip_error("entrada de más de 4 GiB sin ZIP64: " + r.name));
  }

  std::vector<uint8_t> patch;
  ByteWriter w(patch);
  w.u32(r.crc32);
  if (entry.zip64_field_offset == 0) {
    w.u32(static_cast<uint32_t>(r.compressed_size));
    w.u32(static_cast<uint32_t>(r.uncompressed_size));
  }
  // The CRC lives at byte 14 of the local header, followed by compressed and uncompressed sizes;
  // with ZIP64 only the CRC is patched and the sizes stay as markers.
  MORVEK_TRY(io(out_.write_at(r.local_header_offset + 14, patch)));
  if (entry.zip64_field_offset != 0) {
    patch.clear();
    w.u64(r.uncompressed_size);
    w.u64(r.compressed_size);
    MORVEK_TRY(io(out_.write_at(entry.zip64_field_offset, patch)));
  }
  central_.push_back(std::move(r));
  return {};
}

Result<void> ZipWriter::copy_raw(const ZipArchive& source, size_t index,
                                 const CopyHook& after_chunk) {
  MORVEK_TRY(end_entry());
  // Bytes from the entry's local header to the span's end are copied as they are, so header and
  // data are unchanged; only the recorded offset is new.
  MORVEK_ASSIGN_OR_RETURN(const EntrySpan span, source.locate(index));
  ZipEntry record = source.entry(index);
  record.local_header_offset = out_.position();
  std::vector<uint8_t> buffer(static_cast<size_t>(std::min<uint64_t>(kCopyChunk, span.end - span.header_offset)));
  for (uint64_t at = span.header_offset; at < span.end;) {
    const auto chunk = std::span(buffer).first(static_cast<size_t>(std::min<uint64_t>(buffer.size(), span.end - at)));
    if (auto ok = source.source().read_at(at, chunk); !ok) return std::unexpected(ArchiveError(ok.error()));
    MORVEK_TRY(put(chunk));
    at += chunk.size();
    // The hook runs after each chunk; an error from it stops the copy, leaving the bytes already
    // written and no record for this entry.
    if (after_chunk) MORVEK_TRY(after_chunk());
  }
  central_.push_back(std::move(record));
  return {};
}

Result<void> ZipWriter::copy_all_raw(const ZipArchive& source, const CopyHook& after_chunk) {
  for (size_t i = 0; i < source.size(); ++i) MORVEK_TRY(copy_raw(source, i, after_chunk));
  return {};
}

Result<void> ZipWriter::finish() {
  MORVEK_TRY(end_entry());
  const uint64_t central_offset = out_.position();
  std::vector<uint8_t> block;
  for (const ZipEntry& entry : central_) {
    MORVEK_TRY(append_central_header(block, entry));
    // Central headers are flushed whenever the buffer reaches kCopyChunk, so the buffer stays near
    // one chunk plus one header.
    if (block.size() >= kCopyChunk) {
      MORVEK_TRY(put(block));
      block.clear();
    }
  }
  MORVEK_TRY(put(block));
  block.clear();
  const uint64_t central_size = out_.position() - central_offset;
  const uint64_t count = central_.size();

  ByteWriter w(block);
  // ZIP64 end records are written if the count reaches the 16-bit marker, or if size or offset
  // reach the 32-bit one.
  const bool zip64 = count >= kZip64Marker16 || central_size >= kZip64Marker32 ||
                     central_offset >= kZip64Marker32;
  if (zip64) {
    const uint64_t record_offset = out_.position();
    w.u32(kZip64EndRecordSignature);
    // The recorded size excludes the signature and this size field, 12 bytes in all.
    w.u64(kZip64EndRecordSize - 12);
    w.u16(kVersionMadeByUnix);
    w.u16(kVersionZip64);
    w.u32(0);
    w.u32(0);
    w.u64(count);
    w.u64(count);
    w.u64(central_size);
    w.u64(central_offset);
    w.u32(kZip64LocatorSignature);
    w.u32(0);
    w.u64(record_offset);
    w.u32(1);
  }
  w.u32(kEndRecordSignature);
  w.u16(0);
  w.u16(0);
  const uint16_t count16 = count >= kZip64Marker16 ? kZip64Marker16 : static_cast<uint16_t>(count);
  w.u16(count16);
  w.u16(count16);
  w.u32(field32(central_size));
  w.u32(field32(central_offset));
  // A comment longer than kMaxCommentSize is cut to that length, and the length field matches what
  // is written.
  w.u16(static_cast<uint16_t>(std::min<size_t>(comment_.size(), kMaxCommentSize)));
  w.bytes(std::span(comment_).first(std::min<size_t>(comment_.size(), kMaxCommentSize)));
  return put(block);
}

}  // namespace morvek::zip
