// A reader that decodes ahead on a thread of its own, so that decoding overlaps with
// whatever the caller does with the bytes (parsing, writing files).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "core/codec/stream_codec.h"
#include "platform/io_error.h"

namespace morvek::codec {

// Reads `source` on its own thread into a small ring of blocks and hands their bytes out
// in order. At most `blocks` blocks of `block_size` bytes are decoded ahead of the caller;
// no more is ever held.
//
// Ownership and threading: from construction until destruction `source` is read only by
// the reader's thread; the caller must not touch it (nor anything under it) meanwhile,
// except state the source documents as safe to read from another thread. `source` must
// outlive the reader. read() is for one caller thread, like any ByteReader.
//
// Errors: a failure of `source` reaches read() at the position where it happened, after
// every byte decoded before it; it is then final (read() repeats it). The end of `source`
// reads as 0, again and again.
//
// Destruction stops the thread: it finishes the source read in progress, takes no other,
// and is joined before the destructor returns, whether or not the stream was read to its
// end. No thread outlives the reader.
class ReadAheadReader final : public ByteReader {
 public:
  static constexpr size_t kDefaultBlockSize = size_t{1} << 20;
  static constexpr size_t kDefaultBlocks = 4;
  static constexpr size_t kFirstBlockSize = size_t{64} << 10;

  explicit ReadAheadReader(ByteReader& source, size_t block_size = kDefaultBlockSize,
                           size_t blocks = kDefaultBlocks);
  ~ReadAheadReader() override;

  ReadAheadReader(const ReadAheadReader&) = delete;
  ReadAheadReader& operator=(const ReadAheadReader&) = delete;

  std::expected<size_t, platform::IoError> read(std::span<uint8_t> out) override;

 private:
  struct Block {
    // Never initialised, and allocated when filled: the first block filled holds
    // kFirstBlockSize bytes (or block_size when smaller), each one after twice the one
    // before, up to block_size, so that a short stream costs a small block.
    std::unique_ptr<uint8_t[]> bytes;
    size_t capacity = 0;
    size_t size = 0;
    // How the stream goes on after this block's bytes: more blocks, its end, or a failure.
    bool last = false;
    std::optional<platform::IoError> error;
  };

  void run();
  // Fills `block` from the source outside the lock; false when the stream stopped there.
  bool fill(Block& block);
  // Waits for the block after the current one; false when the stream has already stopped.
  bool advance();

  ByteReader& source_;
  size_t block_size_;
  size_t next_capacity_;  // of the next block filled; the reader's thread's alone
  std::vector<Block> ring_;

  std::mutex mutex_;
  std::condition_variable changed_;
  size_t filled_ = 0;    // blocks published by the thread (a running count)
  size_t consumed_ = 0;  // blocks handed back by the caller (a running count)
  bool stopping_ = false;

  // The caller's side: the block being read and the position in it.
  Block* current_ = nullptr;
  size_t position_ = 0;

  std::thread thread_;
};

}  // namespace morvek::codec
