// Writing a 7z archive: coder lists (Copy, LZMA2, AES-256 in front), entries with and
// without data, solid blocks encoded in memory apart from any archive and appended later,
// and the header (LZMA-compressed, optionally encrypted) with the signature header.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/codec/lzma_raw_encoder.h"
#include "core/codec/sevenzip_aes.h"
#include "core/codec/stream_codec.h"
#include "core/sevenzip/sevenzip_database.h"
#include "core/sevenzip/sevenzip_error.h"
#include "platform/file_system.h"
#include "platform/output_file.h"

namespace morvek::sevenzip {

// The most bytes the writer asks of a data reader in one call.
inline constexpr size_t kWriterReadSize = 4096;

// One coder of a method list.
struct CoderSpec {
  enum class Kind { Copy, Lzma2, Aes };
  Kind kind = Kind::Copy;
  codec::LzmaSettings lzma;      // Lzma2
  uint32_t threads = 1;          // Lzma2: 2 or more runs multi-threaded in 32 MiB chunks
  codec::SevenZipAesParams aes;  // Aes: salt, IV and work factor
  codec::SevenZipAesKey key{};   // Aes: the key derived from the password and salt
};

// The coders applied to a folder's data, outermost first: the first coder's output is
// the pack stream (so AES-256, when present, comes first).
using MethodList = std::vector<CoderSpec>;

// An AES-256 coder for `password` with a fresh salt and IV; derives its key (slow on
// purpose). Errors: the random generator (Io).
std::expected<CoderSpec, SevenZipError> make_aes_coder(std::string_view password);

// What the header records of one entry.
struct EntryDescription {
  std::string name;  // '/' separated
  bool is_dir = false;
  bool has_data = false;
  std::optional<platform::FileTime> ctime, atime, mtime;
};

// The description of `source` under `archive_name`: '\' turned into '/', the folder and
// has-data flags and the times the file system gives. Errors: the metadata's.
std::expected<EntryDescription, platform::IoError> describe_entry(
    const std::filesystem::path& source, std::string_view archive_name,
    const platform::FileSystem& fs = platform::real_file_system());
// The same from metadata already read.
EntryDescription describe_entry(std::string_view archive_name, const platform::FileInfo& info);

// A pack stream held in memory in pieces of at most kPieceSize bytes: growing it never
// copies what it holds, as a contiguous buffer would (briefly holding twice its size).
struct PackedData {
  static constexpr size_t kPieceSize = size_t{1} << 20;
  std::vector<std::vector<uint8_t>> pieces;
  uint64_t size() const {
    uint64_t total = 0;
    for (const auto& piece : pieces) total += piece.size();
    return total;
  }
};

// A solid block encoded in memory: its pack stream, its folder (with one substream per
// entry) and its entries with sizes and CRCs.
struct EncodedBlock {
  PackedData packed;
  Folder folder;
  std::vector<FileEntry> entries;
};

// One input of a solid block: what the header records and the reader of its data.
struct BlockInput {
  EntryDescription entry;
  codec::ByteReader* reader = nullptr;  // valid until the next call of the provider
};
// Gives the next input of a block, none when there are no more, or an error that ends
// the block. Inputs are asked for one at a time, so only one needs to be open at once.
using NextBlockInput = std::function<std::expected<std::optional<BlockInput>, SevenZipError>()>;

// Encodes the data of the inputs `next` gives, read one after the other in calls of at
// most kWriterReadSize bytes, as one folder with `methods`; `control` hears what has been
// encoded at least every codec::kEncodeReportBytes bytes and can stop it (the error is then
// Io of kind Interrupted). Errors: those of `next`, a read failure (Io, carrying the
// reader's error) or a coder failure. Thread-safe for distinct arguments: block workers
// call it in parallel. A block without inputs has no entries and no packed data.
std::expected<EncodedBlock, SevenZipError> encode_solid_block(
    const MethodList& methods, const NextBlockInput& next,
    const codec::EncodeControl& control = {});

// An archive being written to an open file. Move-only; one thread.
class SevenZipArchiveWriter {
 public:
  // Takes the file and reserves the signature header at its start. Errors: Io.
  static std::expected<SevenZipArchiveWriter, SevenZipError> create(platform::OutputFile file);

  // The coders for the entries added with data from now on. Every folder written with an
  // AES coder gets a fresh IV (the key and salt stay).
  void set_methods(MethodList methods) { methods_ = std::move(methods); }
  // Encrypts the header with (a copy, fresh IV, of) the AES coder of the current methods.
  void set_header_encryption(bool on) { encrypt_header_ = on; }

  // An entry without a stream: a folder, or an empty file.
  void add_empty(const EntryDescription& entry);
  // An entry whose data `data` gives, encoded into a folder of its own; `control` as for
  // encode_solid_block. Errors: Io for a read (the reader's error) or write failure, or
  // when `control` stopped it (kind Interrupted).
  std::expected<void, SevenZipError> add_with_data(const EntryDescription& entry,
                                                   codec::ByteReader& data,
                                                   const codec::EncodeControl& control = {});
  // Writes the block's pack stream at the end of the file and appends its folder and
  // entries. Errors: Io. A block without entries adds nothing.
  std::expected<void, SevenZipError> append_block(const EncodedBlock& block);
  // Encodes a solid block as encode_solid_block does, but straight into the file at its
  // end instead of into memory, and appends it. Gives the number of entries added; a
  // block without inputs writes and adds nothing. Errors as for encode_solid_block, and
  // Io for a write failure; the file then holds a partial pack stream.
  std::expected<size_t, SevenZipError> add_block(const MethodList& methods,
                                                 const NextBlockInput& next,
                                                 const codec::EncodeControl& control = {});
  // Writes the header and the signature header and closes the file. Errors: Io.
  std::expected<void, SevenZipError> finish();

 private:
  explicit SevenZipArchiveWriter(platform::OutputFile file) : file_(std::move(file)) {}
  std::expected<MethodList, SevenZipError> methods_with_fresh_iv(const MethodList& methods) const;
  void record_block(uint64_t pack_size, const Folder& folder,
                    const std::vector<FileEntry>& entries);

  platform::OutputFile file_;
  MethodList methods_;
  bool encrypt_header_ = false;
  Database database_;
};

}  // namespace morvek::sevenzip
