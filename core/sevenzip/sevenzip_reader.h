// Reading a 7z archive: opening it (signature header, header, encoded and encrypted
// headers), its entry list, and the walk that decodes every folder and hands each entry
// over with a reader of its data.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "core/codec/stream_codec.h"
#include "core/sevenzip/sevenzip_database.h"
#include "core/sevenzip/sevenzip_error.h"
#include "core/sevenzip/sevenzip_folder_decoder.h"
#include "platform/file_system.h"

namespace morvek::sevenzip {

// The largest header (after decoding) a reader accepts; beyond it the archive is refused
// as damaged rather than decoded into memory.
inline constexpr uint64_t kMaxHeaderSize = uint64_t{256} << 20;

enum class WalkStep { Continue, Stop };

// What the walk's callback answers: go on, stop, or a failure that ends the walk.
using EntryVisitor =
    std::function<std::expected<WalkStep, SevenZipError>(const FileEntry&, codec::ByteReader&)>;

// An open archive. Move-only; one thread at a time.
class SevenZipReader {
 public:
  // Opens and reads the headers. The empty password means none. Errors: OpenFailed for a
  // file that cannot be opened or read; Other (or ChecksumFailed) for a damaged archive;
  // with encrypted headers, PasswordRequired without a password and MaybeBadPassword when
  // the headers do not decode with the one given.
  static std::expected<SevenZipReader, SevenZipError> open(const std::filesystem::path& path,
                                                           std::string_view password);

  SevenZipReader(SevenZipReader&&) noexcept;
  SevenZipReader& operator=(SevenZipReader&&) noexcept;
  ~SevenZipReader();

  // Every entry, in the header's order.
  const std::vector<FileEntry>& entries() const { return database_.files; }
  const Database& database() const { return database_; }
  // The folder holding an entry's data; none for entries without data.
  std::optional<size_t> folder_of(size_t entry_index) const;
  // Decoder threads the walk may use (at least 1).
  void set_decoder_threads(unsigned threads) { threads_ = threads == 0 ? 1 : threads; }
  unsigned decoder_threads() const { return threads_; }

  // A reader of folder `folder`'s whole output (see FolderReader::create for `threads`
  // and the errors). Holds references into this reader, which must outlive it.
  std::expected<std::unique_ptr<FolderReader>, SevenZipError> open_folder(size_t folder,
                                                                          unsigned threads);

  // Hands every entry to `visit`: the entries with data folder by folder, then those
  // without data. The data reader gives exactly the entry's size and fails at its end
  // when the CRC does not match ("CRC incorrecto"), and the last entry of a folder also
  // when a coder's stream does not end with the folder (see FolderReader), so that an
  // archive with damage past its files' data still fails; what a visit leaves unread is
  // read and checked before the next entry. Anti-items are left out. Ends at the first Stop or
  // failure; a folder that cannot be decoded fails the walk (UnsupportedMethod,
  // PasswordRequired, Other). With more than one decoder thread, folders of up to 32 MiB
  // are decoded ahead, each on a thread of its own and at most that many at once, and a
  // larger folder whose LZMA2 stream splits at dictionary resets is decoded piece by
  // piece on that many threads; those threads only decode, `visit` always runs on the
  // caller's thread, and they have ended when walk returns.
  std::expected<void, SevenZipError> walk(const EntryVisitor& visit);

 private:
  SevenZipReader() = default;
  std::expected<void, SevenZipError> read_headers(std::string_view password);
  std::expected<std::vector<uint8_t>, SevenZipError> decode_encoded_header(
      const StreamsInfo& streams);
  std::expected<std::vector<PackStream>, SevenZipError> locate_packs(const StreamsInfo& streams);

  platform::InputFile file_;
  uint64_t file_size_ = 0;
  Database database_;
  std::vector<PackStream> packs_;
  std::vector<size_t> folder_first_pack_;
  std::vector<std::optional<size_t>> entry_folder_;
  std::unique_ptr<KeyCache> keys_;
  unsigned threads_ = 1;
};

}  // namespace morvek::sevenzip
