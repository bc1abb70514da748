// Decoding one 7z folder: the chain of coder decoders between its pack streams in the
// archive file and its main output, built from the folder's coder graph.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "core/codec/sevenzip_aes.h"
#include "core/codec/stream_codec.h"
#include "core/sevenzip/sevenzip_database.h"
#include "core/sevenzip/sevenzip_error.h"
#include "platform/file_system.h"

namespace morvek::sevenzip {

// The password of a run and the keys derived from it, one per salt and work factor (the
// derivation is slow on purpose). Not thread-safe.
class KeyCache {
 public:
  explicit KeyCache(std::string_view password);

  bool has_password() const { return has_password_; }
  // The key for these coder parameters. PasswordRequired without a password.
  std::expected<codec::SevenZipAesKey, SevenZipError> key(const codec::SevenZipAesParams& params);

 private:
  bool has_password_;
  std::vector<uint8_t> password_utf16le_;
  std::map<std::pair<std::vector<uint8_t>, uint32_t>, codec::SevenZipAesKey> keys_;
};

// Where one pack stream lies in the archive file.
struct PackStream {
  uint64_t offset = 0;
  uint64_t size = 0;
};

// A stream of a known length: it can tell how much of it is still unread.
class BoundedReader : public codec::ByteReader {
 public:
  virtual uint64_t unread() const = 0;
};

// One pack stream of the archive file, read with positioned reads; the file ending
// before the stream does is an error. Holds a reference to `file`. Not thread-safe, but
// readers of one file may run on different threads.
class PackReader final : public BoundedReader {
 public:
  PackReader(const platform::InputFile& file, PackStream pack) : file_(file), pack_(pack) {}
  std::expected<size_t, platform::IoError> read(std::span<uint8_t> out) override;
  uint64_t unread() const override { return pack_.size - done_; }

 private:
  const platform::InputFile& file_;
  PackStream pack_;
  uint64_t done_ = 0;
};

// A coder's output cut at its unpacked size; the coder ending before it is an error
// ("datos 7z truncados"). Holds a reference to `source`. Not thread-safe.
class SizedReader final : public BoundedReader {
 public:
  SizedReader(codec::ByteReader& source, uint64_t size) : source_(source), remaining_(size) {}
  std::expected<size_t, platform::IoError> read(std::span<uint8_t> out) override;
  uint64_t unread() const override { return remaining_; }

 private:
  codec::ByteReader& source_;
  uint64_t remaining_;
};

// True when a coder of the folder is AES-256.
bool folder_is_encrypted(const Folder& folder);

// Whether a coder's stream ended as a folder requires once the coder has given its
// declared output: it reached its end state ("final de flujo 7z dañado" otherwise), and
// the bytes it left unused plus those its inputs still hold (`unread`) are at most
// `max_unused` ("datos sobrantes tras el final de un flujo 7z" otherwise). None when it
// did. Kind Other, as for damaged data.
std::optional<platform::IoError> stream_end_failure(const codec::InputEnd& end, uint64_t unread,
                                                    uint64_t max_unused);

// A reader of a folder's main output, exactly folder.unpack_size() bytes; fewer bytes
// from the coders is an error ("datos 7z truncados"). The last byte comes alone, after
// every other one, and only once every coder's stream is found to have ended with it
// (stream_end_failure; AES may leave up to 15 bytes of padding); otherwise the read of
// that byte fails, whatever the sizes of the reads before it.
// Holds references to `file`, `folder` and `keys`, which must outlive it. Not
// thread-safe.
class FolderReader final : public codec::ByteReader {
 public:
  // `packs`: the folder's pack streams, in the folder's order. With `threads` above 1, an
  // LZMA2 coder reading a pack stream (directly or through AES-256) whose chunk headers
  // show several dictionary resets is decoded on up to that many threads of its own
  // (ParallelLzma2Reader); the output, its errors and their order are those of the
  // one-thread chain. Errors: UnsupportedMethod for an unknown coder, PasswordRequired
  // for AES without a password, Other for a malformed coder graph or properties.
  static std::expected<std::unique_ptr<FolderReader>, SevenZipError> create(
      const platform::InputFile& file, const Folder& folder, std::span<const PackStream> packs,
      KeyCache& keys, unsigned threads = 1);
  ~FolderReader() override;

  std::expected<size_t, platform::IoError> read(std::span<uint8_t> out) override;

  // The pieces decoded on threads of their own; 0 when the whole chain runs on the
  // reading thread.
  size_t parallel_pieces() const { return parallel_pieces_; }

 private:
  FolderReader() = default;
  struct Builder;

  // A coder and the inputs it reads, for the check at the end of the output.
  struct CoderEnd {
    codec::StreamDecoder* decoder = nullptr;  // none for Copy
    std::vector<BoundedReader*> inputs;
    uint64_t max_unused = 0;
  };
  std::expected<void, platform::IoError> check_end();

  std::vector<std::unique_ptr<codec::ByteReader>> readers_;  // every reader of the chain
  std::vector<CoderEnd> coder_ends_;  // inner coders before the coders that read them
  BoundedReader* output_ = nullptr;
  bool end_checked_ = false;
  size_t parallel_pieces_ = 0;
};

}  // namespace morvek::sevenzip
