// Decoding one LZMA2 coder of a 7z folder on several threads. A multi-threaded LZMA2
// encoder cuts its input into blocks and starts each one with a dictionary reset; from
// its chunk headers such a stream splits into pieces that decode independently. Each
// piece goes to a worker thread; the reader hands the decoded bytes over in order.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "core/codec/lzma2_chunks.h"
#include "core/codec/sevenzip_aes.h"
#include "core/codec/stream_codec.h"
#include "core/sevenzip/sevenzip_folder_decoder.h"
#include "platform/file_system.h"

namespace morvek::sevenzip {

// Pieces smaller than this are joined to the piece after them: a thread per tiny piece
// costs more than it saves. The packed bound also keeps the count of pieces (and their
// bookkeeping) in proportion to the archive's real size, whatever sizes the chunk
// headers claim.
inline constexpr uint64_t kMinLzma2Piece = uint64_t{1} << 20;
inline constexpr uint64_t kMinLzma2PiecePacked = uint64_t{4} << 10;
// Decoded bytes that workers may hold ahead of the reader, all pieces together. The
// piece the reader is at may always hold two blocks, so that it never waits for memory.
inline constexpr uint64_t kLzma2DecodedAheadLimit = uint64_t{256} << 20;

// What the LZMA2 coder reads: a pack stream of the archive file, or the output of the
// AES-256 coder over one (the first `size` bytes of its plaintext).
struct Lzma2Input {
  PackStream pack;
  uint64_t size = 0;  // the LZMA2 stream's packed size
  struct Aes {
    codec::SevenZipAesKey key;
    std::array<uint8_t, 16> iv;
  };
  std::optional<Aes> aes;
};

// A reader of the LZMA2 coder's output, `unpacked_size` bytes, decoded by up to `threads`
// worker threads (decoding only; `read` runs on the caller's thread). Each worker holds
// one LZMA2 decoder whose dictionary is bounded by the coder's property and by its
// piece's size. Holds a reference to `file`, which must outlive it. Not thread-safe.
//
// Each piece is checked at its end as the one-thread chain checks the whole stream
// (stream_end_failure): a piece must use its bytes exactly, and the last one takes the
// stream's end mark, if any, and must leave nothing after it. end_of_input waits for the
// pieces still decoding and gives the failure of the first piece that failed, if one did.
class ParallelLzma2Reader final : public codec::StreamDecoder {
 public:
  // Null when the stream does not split into two pieces or more, or its headers do not
  // add up (see find_lzma2_pieces): the caller then decodes it in one piece, which
  // reports any damage exactly where it lies. `property` is the coder's dictionary byte.
  static std::unique_ptr<ParallelLzma2Reader> create(const platform::InputFile& file,
                                                     const Lzma2Input& input, uint8_t property,
                                                     uint64_t unpacked_size, unsigned threads);
  // Stops the workers and waits for them.
  ~ParallelLzma2Reader() override;

  // The bytes of each piece in order; a piece that fails to decode gives what it decoded,
  // then its error (kind Other for damaged data, the read error for a failed read).
  std::expected<size_t, platform::IoError> read(std::span<uint8_t> out) override;
  std::expected<codec::InputEnd, platform::IoError> end_of_input() override;

  size_t piece_count() const { return pieces_.size(); }

 private:
  struct PieceOutput {
    std::deque<std::vector<uint8_t>> blocks;
    bool finished = false;
    std::optional<platform::IoError> error;
  };

  ParallelLzma2Reader(const platform::InputFile& file, const Lzma2Input& input, uint8_t property,
                      std::vector<codec::Lzma2Piece> pieces);
  void work();
  void decode_piece(size_t index);
  // Waits until piece `index` may add a block; false when the reader is closing.
  bool wait_for_room(size_t index);
  void finish_piece(size_t index, std::optional<platform::IoError> error);

  const platform::InputFile& file_;
  const Lzma2Input input_;
  const uint8_t property_;
  const std::vector<codec::Lzma2Piece> pieces_;
  size_t claim_window_ = 1;

  std::mutex mutex_;
  std::condition_variable room_;  // workers: a piece to claim, room for a block, or stop
  std::condition_variable ready_;  // the reader: a block or the end of the current piece
  std::vector<PieceOutput> outputs_;
  size_t next_claim_ = 0;
  size_t current_ = 0;  // the piece being read
  uint64_t queued_bytes_ = 0;
  bool stopping_ = false;

  // Owned by the reading thread.
  std::vector<uint8_t> block_;
  size_t block_pos_ = 0;
  std::optional<platform::IoError> failure_;

  std::vector<std::thread> workers_;
};

}  // namespace morvek::sevenzip
