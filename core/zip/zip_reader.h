// Reading zip archives: the end records (ZIP64 included), the central directory, and each
// entry's data through its decryption and decompression. Every field is checked against
// what the archive really holds before it is used; nothing is allocated from an
// unchecked field.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/codec/winzip_aes.h"
#include "core/common/archive_error.h"
#include "core/zip/aes_keys_ahead.h"
#include "core/zip/dos_time.h"
#include "core/zip/zip_io.h"

namespace morvek::zip {

enum class Encryption : uint8_t { None, ZipCrypto, WinZipAes, Unsupported };

// One entry as the central directory describes it: every field a writer needs to record it
// again (raw copy), plus what readers ask for.
struct ZipEntry {
  std::string name;      // as text: UTF-8 when flagged or already valid, else read as CP437
  std::string raw_name;  // the stored bytes
  uint16_t version_made_by = 0;
  uint16_t version_needed = 0;
  uint16_t flags = 0;
  uint16_t method = 0;       // as stored (99 for WinZip AES)
  uint16_t compression = 0;  // the method of the data itself (for AES, the one in 0x9901)
  DosDateTime modified;
  uint32_t crc32 = 0;
  uint64_t compressed_size = 0;
  uint64_t uncompressed_size = 0;
  uint64_t local_header_offset = 0;
  uint16_t internal_attributes = 0;
  uint32_t external_attributes = 0;
  std::vector<uint8_t> extra;    // the central extra field without its ZIP64 block
  std::vector<uint8_t> comment;  // the entry's comment, raw
  Encryption encryption = Encryption::None;
  uint8_t aes_version = 0;  // 1 (AE-1) or 2 (AE-2)
  codec::AesStrength aes_strength = codec::AesStrength::Aes256;

  // The encrypted flag of the header (bit 0), whatever the scheme.
  bool encrypted() const { return (flags & 1u) != 0; }
  // A folder: the name ends in '/' or '\'.
  bool is_dir() const;
};

// Where an entry's bytes lie in the archive.
struct EntrySpan {
  uint64_t header_offset = 0;  // the local header
  uint64_t data_offset = 0;    // first byte of the stored (compressed, encrypted) data
  uint64_t data_end = 0;       // data_offset + compressed size
  uint64_t end = 0;            // after the data descriptor when there is one
};

// Reads one entry's content. Move-only; one thread. The checks that need every byte (the
// CRC, the AES authentication code, the announced size) are made when the data ends: the
// read that would return 0 fails instead when one of them does not hold.
class EntryReader {
 public:
  virtual ~EntryReader() = default;
  // Up to out.size() bytes of content; 0 at the end. Errors: Zip for damaged data or a
  // failed check, Io when the archive cannot be read.
  virtual Result<size_t> read(std::span<uint8_t> out) = 0;
};

class ZipArchive {
 public:
  // Reads the end records and the whole central directory. Errors: Zip naming what is
  // wrong; Io when the source cannot be read.
  static Result<ZipArchive> open(std::shared_ptr<const ReadSource> source);
  // The same over a file. Errors: Io when it cannot be opened.
  static Result<ZipArchive> open_file(const std::filesystem::path& path);

  const std::vector<ZipEntry>& entries() const { return entries_; }
  size_t size() const { return entries_.size(); }
  const ZipEntry& entry(size_t index) const { return entries_[index]; }
  const std::vector<uint8_t>& comment() const { return comment_; }
  // Where the central directory starts: the end of the entries' data.
  uint64_t central_directory_offset() const { return central_offset_; }
  const ReadSource& source() const { return *source_; }

  // Checks the entry's local header and gives the extent of its bytes. The header must
  // give the central directory's method, name, encryption and data-descriptor flags, and,
  // where no data descriptor follows the data, its CRC and sizes: an entry whose two
  // headers disagree is damaged, whichever one a reader would trust. Errors: Zip.
  Result<EntrySpan> locate(size_t index) const;

  // Opens an entry's content; the reader refers to this archive, which must outlive it.
  // Errors: PasswordRequired for an encrypted entry without a
  // password (an empty one counts as none); WrongPassword when the password fails the
  // quick check (AES verifier, ZipCrypto check byte); Zip for an unsupported method or
  // encryption and a damaged header; Io when reading fails. `derived`, a WinZip AES key
  // derived ahead from this password, is used when its salt and strength are the entry's;
  // otherwise the key is derived here.
  Result<std::unique_ptr<EntryReader>> open_entry(size_t index,
                                                  std::optional<std::string_view> password,
                                                  const DerivedAesKey* derived = nullptr) const;

  // Checks `password` against an encrypted entry's quick check alone (AES verifier,
  // ZipCrypto check byte), whatever its compression method; nothing of its data is
  // decoded. Errors: WrongPassword when the check fails (a wrong password passes it now
  // and then: one in 256 for ZipCrypto, one in 65,536 for AES); PasswordRequired for an
  // empty password; Zip for an unsupported encryption or a damaged header; Io.
  Result<void> check_password_quickly(size_t index, std::string_view password) const;

  // The salt and strength of a WinZip AES entry, read from its data; none when the entry
  // is not one or its header or data cannot be read (open_entry then tells why).
  // Thread-safe.
  std::optional<AesSalt> aes_salt(size_t index) const;

 private:
  ZipArchive() = default;

  std::shared_ptr<const ReadSource> source_;
  std::vector<ZipEntry> entries_;
  std::vector<uint8_t> comment_;
  uint64_t central_offset_ = 0;
};

// Whether the end records make this file one disk of a set split over several (Info-ZIP's
// `zip -s`, spanned PKZIP): they number this disk or the central directory's other than 0,
// put only some of the directory's entries on this disk, or count more than one disk. The
// other disks' entries lie in other files, at offsets that mean nothing in this one.
// Errors: those of ZipArchive::open when no end record can be read.
Result<bool> spans_disks(const ReadSource& source);

// Refuses one disk of a split set, which Morvek neither reads nor edits: Unsupported
// "<action> un zip dividido en varias partes: <archive>", `action` being what was asked
// ("leer", "agregar a", "quitar de"). Errors: also those of spans_disks.
Result<void> refuse_split_set(const ReadSource& source, std::string_view action,
                              std::string_view archive);

// What a failure met while an entry's content is read means. A traditional (ZipCrypto)
// password is checked against one byte before the data, so now and then a wrong one gets
// through and fails only there: WrongPassword. Any other entry, a WinZip AES one included
// (opened only once its password verifier matched), holds damaged data: `error` as the
// reader gave it, naming the entry.
ArchiveError content_read_failure(const ZipEntry& entry, ArchiveError error);

// A Zip error with the text of what is wrong.
ArchiveError zip_error(std::string_view what);

}  // namespace morvek::zip
