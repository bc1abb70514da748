// Writing zip archives: folder and file entries (Stored or Deflate, optionally WinZip
// AE-2 with a 256-bit key), raw copies of entries of other archives, appending to an
// existing archive, and the central directory with ZIP64 records where they are needed.
// Sizes and CRC are patched into the local header after the data, so no data descriptors
// are written.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/codec/deflate.h"
#include "core/codec/winzip_aes.h"
#include "core/common/archive_error.h"
#include "core/zip/dos_time.h"
#include "core/zip/zip_io.h"
#include "core/zip/zip_reader.h"
#include "platform/output_file.h"

namespace morvek::zip {

struct EntryOptions {
  uint16_t method = 8;                  // 0 (Stored) or 8 (Deflate)
  int level = 6;                        // Deflate level, 1..9
  unsigned deflate_threads = 1;         // threads that may share one long entry's Deflate
  std::optional<std::string> password;  // WinZip AE-2, 256-bit, when set (files only)
  // With a password: a key derived ahead from it and a fresh random 16-byte salt (AES-256),
  // used once instead of drawing a salt and deriving here.
  std::optional<DerivedAesKey> aes_key;
  bool large_file = true;               // a ZIP64 field with the sizes in the local header
  std::optional<uint32_t> unix_mode;    // type and permission bits, e.g. 0100644
  DosDateTime modified = kDosEpoch;
  // The name as these stored bytes with this UTF-8 flag (bit 11), instead of the name text
  // flagged as UTF-8 when it needs it: an entry written again keeps the name it had.
  struct StoredName {
    std::string bytes;
    bool utf8 = false;
  };
  std::optional<StoredName> stored_name;
};

// Writes one archive into an output file that the caller owns and keeps open until after
// finish(). Move-only; one thread. Errors: Io when the output cannot be written or a
// source cannot be read; Zip for what the format cannot hold (an entry over 4 GiB without
// the large-file option, a name or extra field too long) and codec failures. After an
// error the archive is incomplete and the writer must not be used again.
class ZipWriter {
 public:
  // A new archive starting at the output's current position.
  explicit ZipWriter(platform::OutputFile& out) : out_(out) {}

  // Keeps the entries and the comment of `archive`, which was read from the very bytes
  // that `out` has open (an edit reads the copy it is writing through the copy's own
  // descriptor); new entries overwrite its central directory, and finish() writes a new one.
  static Result<ZipWriter> append(platform::OutputFile& out, const ZipArchive& archive);

  ZipWriter(ZipWriter&&) = default;

  // A folder entry: stored, empty, never encrypted. `name` should end in '/'.
  Result<void> add_directory(std::string_view name, const EntryOptions& options);

  // Starts a file entry; its data follow through write(). The previous entry is finished.
  Result<void> start_file(std::string_view name, const EntryOptions& options);
  Result<void> write(std::span<const uint8_t> data);

  // Called after every MiB copied raw; an error it returns stops the copy.
  using CopyHook = std::function<Result<void>()>;

  // Copies an entry of `source` as it is stored (local header, data and data descriptor
  // unchanged), recording it at its new offset.
  Result<void> copy_raw(const ZipArchive& source, size_t index, const CopyHook& after_chunk = {});
  // Every entry of `source`, in its order.
  Result<void> copy_all_raw(const ZipArchive& source, const CopyHook& after_chunk = {});

  // Finishes the open entry and writes the central directory and the end records.
  Result<void> finish();

  size_t entry_count() const { return central_.size(); }

 private:
  struct OpenEntry {
    ZipEntry record;
    std::optional<codec::DeflateEncoder> encoder;
    std::optional<codec::WinZipAesCipher> cipher;
    uint64_t zip64_field_offset = 0;  // where the local ZIP64 sizes go; 0 without
    uint64_t data_start = 0;
  };

  Result<void> begin_entry(std::string_view name, const EntryOptions& options, bool is_dir);
  Result<void> end_entry();
  Result<void> emit(std::vector<uint8_t>& data);
  Result<void> put(std::span<const uint8_t> data);

  platform::OutputFile& out_;
  std::vector<ZipEntry> central_;
  std::vector<uint8_t> comment_;
  std::optional<OpenEntry> open_;
  std::vector<uint8_t> scratch_;
};

}  // namespace morvek::zip
