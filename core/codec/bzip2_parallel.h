// bzip2 decoding of files made of many streams, the streams decoded side by side.
#pragma once

#include <atomic>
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

#include "core/codec/bzip2_decoder.h"
#include "core/codec/stream_codec.h"
#include "platform/io_error.h"

namespace morvek::codec {

// Decodes the same files as Bzip2Decoder, with the same bytes and the same errors, but
// decodes the streams of a multi-stream file (as the parallel tar.bz2 writer and pbzip2
// make them) on up to `threads` threads.
//
// Every stream begins at a byte boundary with "BZh", a level digit and the first block's
// magic, so the input is cut at those marks. Each piece is decoded on its own, and its
// bytes are used only when it was exactly one whole stream. At the first piece that was
// not (damage, a piece larger than kMaxPiece, an empty stream, data that is not bzip2, an
// error of `source`), a Bzip2Decoder takes over from that piece's start, a stream start,
// for the rest of the file: what follows, errors included, is exactly its result.
//
// At most threads + 2 pieces are held at a time (their input and output), so `source` is
// read ahead of the bytes handed out by at most that much. `source` must outlive the
// decoder and is read only by the thread that calls read(). Destruction stops the workers
// (each ends the piece it decodes within about a mebibyte of output) and joins them.
// Not thread-safe.
class Bzip2ParallelDecoder final : public ByteReader {
 public:
  // Pieces above this size (compressed, or decoded) are left to the sequential decoder.
  static constexpr size_t kMaxPiece = 16u << 20;

  // `max_piece` other than kMaxPiece is for tests.
  static std::expected<std::unique_ptr<Bzip2ParallelDecoder>, platform::IoError> create(
      ByteReader& source, unsigned threads, size_t max_piece = kMaxPiece);
  ~Bzip2ParallelDecoder() override;

  std::expected<size_t, platform::IoError> read(std::span<uint8_t> out) override;

 private:
  struct Piece;
  class Replay;

  Bzip2ParallelDecoder(ByteReader& source, unsigned threads, size_t max_piece);
  void work();
  // Cuts pieces from the input and queues them while fewer than the limit are held.
  void dispatch();
  // The offset of the next stream mark in pending_ after its first byte, if there is one.
  std::optional<size_t> next_mark();
  // Hands the rest of the file, from the first piece held on, to a Bzip2Decoder.
  std::expected<void, platform::IoError> take_over();

  ByteReader& source_;
  const unsigned threads_;
  const size_t max_pieces_;
  const size_t max_piece_;

  // The caller's side: input not yet cut into pieces, pending_[pending_start_, end).
  std::vector<uint8_t> pending_;
  size_t pending_start_ = 0;
  size_t scanned_ = 0;  // offsets in pending_ before this hold no mark (relative to start)
  size_t read_size_;    // of the next read of the source: small at first, then larger
  bool input_ended_ = false;
  bool input_abandoned_ = false;  // a piece was too large: no more pieces are cut
  std::optional<platform::IoError> source_error_;
  std::deque<std::shared_ptr<Piece>> held_;  // in file order
  bool any_piece_ = false;

  std::unique_ptr<Replay> replay_;
  std::unique_ptr<Bzip2Decoder> sequential_;

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::shared_ptr<Piece>> queue_;  // pieces no worker has taken yet
  std::atomic<bool> stopping_ = false;  // written under mutex_; read by workers mid-piece
  std::vector<std::thread> workers_;  // started as pieces are queued, up to threads_
};

}  // namespace morvek::codec
