/*
 * Runs a producer thread that fills a ring of Block slots from the source while read() drains them
 * on the caller's thread. Two running counts under mutex_ pass slots back and forth: run()
 * publishes a slot by raising filled_, and advance() returns one by raising consumed_. Each slot
 * is its count modulo the ring size, so both sides walk the ring in the same order. A block marked
 * last ends the stream, and it carries an error when the source failed.
 */
#include "core/codec/read_ahead.h"

#include <algorithm>
#include <cstring>

namespace morvek::codec {

ReadAheadReader::ReadAheadReader(ByteReader& source, size_t block_size, size_t blocks)
    : source_(source),
      block_size_(std::max<size_t>(block_size, 1)),
      next_capacity_(std::min(block_size_, kFirstBlockSize)),
      ring_(std::max<size_t>(blocks, 1)) {
  // Started in the body, after every member is initialised, because run() uses them at once.
  thread_ = std::thread([this] { run(); });
}

ReadAheadReader::~ReadAheadReader() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

bool ReadAheadReader::fill(Block& block) {
  block.size = 0;
  block.last = false;
  block.error.reset();
  if (block.capacity < next_capacity_) {
    block.bytes = std::make_unique_for_overwrite<uint8_t[]>(next_capacity_);
    block.capacity = next_capacity_;
  }
  // With the defaults, capacities go 64 KiB, 128 KiB, 256 KiB, 512 KiB, then 1 MiB each; a reused
  // slot keeps a buffer already large enough.
  next_capacity_ = std::min(block_size_, next_capacity_ * 2);
  while (block.size < block.capacity) {
    {
      std::lock_guard lock(mutex_);
      // Checked before each source read, so a stopping reader waits for at most the read in
      // progress.
      if (stopping_) return false;
    }
    auto got = source_.read(std::span(block.bytes.get() + block.size, block.capacity - block.size));
    if (!got) {
      block.error = got.error();
      block.last = true;
      return false;
    }
    if (*got == 0) {
      block.last = true;
      return false;
    }
    block.size += *got;
  }
  return true;
}

void ReadAheadReader::run() {
  for (size_t index = 0;; ++index) {
    Block& block = ring_[index % ring_.size()];
    {
      std::unique_lock lock(mutex_);
      // filled_ - consumed_ counts published slots not yet handed back, the caller's current one
      // included, so with three slots the thread gets three ahead before waiting.
      changed_.wait(lock, [&] { return stopping_ || filled_ - consumed_ < ring_.size(); });
      if (stopping_) return;
    }
    // The slot is the thread's alone until it is published below.
    const bool more = fill(block);
    {
      std::lock_guard lock(mutex_);
      ++filled_;
    }
    changed_.notify_all();
    if (!more) return;
  }
}

bool ReadAheadReader::advance() {
  // After a last block the thread has returned and publishes nothing more, so waiting here would
  // never end.
  if (current_ && current_->last) return false;
  std::unique_lock lock(mutex_);
  if (current_) {
    // Handing back the current slot lets run() refill it.
    ++consumed_;
    changed_.notify_all();
  }
  changed_.wait(lock, [&] { return filled_ > consumed_; });
  current_ = &ring_[consumed_ % ring_.size()];
  position_ = 0;
  return true;
}

std::expected<size_t, platform::IoError> ReadAheadReader::read(std::span<uint8_t> out) {
  if (out.empty()) return 0;
  for (;;) {
    if (current_ && position_ < current_->size) {
      const size_t n = std::min(out.size(), current_->size - position_);
      std::memcpy(out.data(), current_->bytes.get() + position_, n);
      position_ += n;
      return n;
    }
    if (!advance()) {
      if (current_->error) return std::unexpected(*current_->error);
      return 0;
    }
  }
}

}  // namespace morvek::codec
