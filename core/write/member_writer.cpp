/*
 * Implements MemberWriter and the per-chunk compress helpers. write fills chunk_ up to
 * kMemberChunkSize, and each full chunk goes through hand_over. hand_over first appends every
 * finished member at the front of pending_, then joins the oldest while the limit is reached, and
 * then start_worker moves the chunk to a new thread. Workers and the writer share only Shared and
 * each worker's MemberResult, both guarded by shared_->mutex. Chunk and member buffers come back
 * through spare_chunks_ and spare_members_ for reuse. finish hands over the last chunk, joins the
 * rest in order and finishes output_.
 */
#include "core/write/member_writer.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "core/codec/bzip2_encoder.h"
#include "core/codec/gzip_encoder.h"
#include "core/write/stream_writer.h"
#include "platform/system_info.h"

namespace morvek {
namespace {

constexpr unsigned kMaxPendingMembers = 8;

// Unknown (0) gives 1, 4 processors give 4, 16 give 8.
size_t pending_limit_for(unsigned processors) {
  return processors == 0 ? 1 : std::min(processors, kMaxPendingMembers);
}

platform::IoError refused_codec() { return codec::codec_error("este flujo no va por miembros"); }

}  // namespace

// No default case, so Xz and Zstd fall out of the switch to the refusal. The gzip path ignores
// `stop`.
std::expected<std::vector<uint8_t>, platform::IoError> compress_member(
    StreamCodec codec, CompressionLevel level, std::span<const uint8_t> chunk,
    const std::atomic<bool>* stop) {
  switch (codec) {
    case StreamCodec::Gzip: return codec::gzip_member(chunk, deflate_level(level));
    case StreamCodec::Bzip2: return codec::bzip2_stream(chunk, bzip2_block_size(level), stop);
    case StreamCodec::Xz:
    case StreamCodec::Zstd: break;
  }
  return std::unexpected(refused_codec());
}

// One size fits either codec, so member buffers serve whichever codec compresses.
size_t member_capacity() {
  return std::max(codec::gzip_member_bound(kMemberChunkSize),
                  codec::bzip2_stream_bound(kMemberChunkSize));
}

std::expected<size_t, platform::IoError> compress_member_into(
    StreamCodec codec, CompressionLevel level, std::span<const uint8_t> chunk,
    std::span<uint8_t> out, const std::atomic<bool>* stop) {
  switch (codec) {
    case StreamCodec::Gzip: return codec::gzip_member_into(chunk, deflate_level(level), out);
    case StreamCodec::Bzip2:
      return codec::bzip2_stream_into(chunk, bzip2_block_size(level), out, stop);
    case StreamCodec::Xz:
    case StreamCodec::Zstd: break;
  }
  return std::unexpected(refused_codec());
}

MemberWriter::MemberWriter(codec::ByteWriter& output, StreamCodec codec, CompressionLevel level)
    : MemberWriter(output,
                   [codec, level](std::span<const uint8_t> chunk, std::span<uint8_t> out,
                                  const std::atomic<bool>* stop) {
                     return compress_member_into(codec, level, chunk, out, stop);
                   },
                   pending_limit_for(platform::processor_count())) {}

// A pending limit of 0 becomes 1. The first chunk is taken at once, so write always has a buffer
// with the full chunk size reserved.
MemberWriter::MemberWriter(codec::ByteWriter& output, CompressFn compress, size_t pending_limit)
    : output_(output), compress_(std::move(compress)), pending_limit_(std::max<size_t>(pending_limit, 1)) {
  chunk_ = take_chunk();
}

// Raising stop before detaching lets bzip2 workers end early. Each detached thread holds
// shared_ptr copies of Shared and its MemberResult, so what it writes into outlives the writer.
MemberWriter::~MemberWriter() {
  shared_->stop = true;
  for (Worker& worker : pending_) worker.thread.detach();
}

// chunk_ belongs to the writer's thread and is read without the lock; finished workers no longer
// count. Example: 3 MiB in chunk_ and two unfinished 8 MiB chunks give 19 MiB.
uint64_t MemberWriter::backlog() const {
  uint64_t held = chunk_.size();
  std::lock_guard lock(shared_->mutex);
  for (const Worker& worker : pending_) {
    if (!worker.result->finished) held += worker.input;
  }
  return held;
}

// Workers are scanned only when no spare is left. A harvested buffer was cleared by its worker but
// keeps its capacity; a zero capacity marks one already moved out.
std::vector<uint8_t> MemberWriter::take_chunk() {
  if (spare_chunks_.empty()) {
    // The buffers of chunks already compressed, whose members still wait for their turn.
    std::lock_guard lock(shared_->mutex);
    for (Worker& worker : pending_) {
      MemberResult& result = *worker.result;
      if (result.finished && result.chunk.capacity() > 0) {
        spare_chunks_.push_back(std::move(result.chunk));
      }
    }
  }
  // Reserving the full chunk size once means write's insert never reallocates.
  if (spare_chunks_.empty()) {
    ++made_.chunks;
    std::vector<uint8_t> chunk;
    chunk.reserve(kMemberChunkSize);
    return chunk;
  }
  std::vector<uint8_t> chunk = std::move(spare_chunks_.back());
  spare_chunks_.pop_back();
  return chunk;
}

std::unique_ptr<uint8_t[]> MemberWriter::take_member_buffer() {
  if (spare_members_.empty()) {
    ++made_.members;
    // Never zeroed: pages are only touched as far as members reach.
    return std::make_unique_for_overwrite<uint8_t[]>(capacity_);
  }
  auto member = std::move(spare_members_.back());
  spare_members_.pop_back();
  return member;
}

// `slot` keeps the MemberResult alive, and `out` points into its member buffer. chunk_ is replaced
// before the thread starts so write can go on filling, and the input size is read before the chunk
// moves into the lambda.
void MemberWriter::start_worker() {
  auto result = std::make_shared<MemberResult>();
  result->member = take_member_buffer();
  std::vector<uint8_t> chunk = std::move(chunk_);
  chunk_ = take_chunk();
  const size_t input = chunk.size();
  try {
    std::thread thread([shared = shared_, slot = result, compress = compress_,
                        out = std::span(result->member.get(), capacity_),
                        chunk = std::move(chunk)]() mutable {
      auto size = compress(chunk, out, &shared->stop);
      // clear keeps the capacity, so the buffer can return as an empty chunk.
      chunk.clear();
      std::lock_guard lock(shared->mutex);
      // Everything is published under the mutex with `finished` set last, so whoever sees
      // `finished` also sees the size and the chunk.
      slot->size = std::move(size);
      slot->chunk = std::move(chunk);
      slot->finished = true;
      shared->worker_finished.notify_all();
    });
    pending_.push_back({std::move(thread), std::move(result), input});
  } catch (const std::system_error& error) {
    // Without a thread the writer cannot go on; nothing is built to recover.
    std::fprintf(stderr, "no se pudo iniciar un hilo de compresión: %s\n", error.what());
    std::abort();
  }
}

// Requires a non-empty pending_.
bool MemberWriter::oldest_finished() const {
  std::lock_guard lock(shared_->mutex);
  return pending_.front().result->finished;
}

// Waits in kPollIntervalMs steps. The lock is dropped around ask_poll because backlog takes the
// same mutex. A failed poll returns with the worker still pending.
std::expected<void, platform::IoError> MemberWriter::join_oldest() {
  const MemberResult& oldest = *pending_.front().result;
  std::unique_lock lock(shared_->mutex);
  while (!shared_->worker_finished.wait_for(lock, std::chrono::milliseconds(kPollIntervalMs),
                                            [&] { return oldest.finished; })) {
    lock.unlock();  // the poll reads the backlog
    if (auto asked = ask_poll(); !asked) return asked;
    lock.lock();
  }
  lock.unlock();
  // `oldest` stays valid after the move because it refers into the MemberResult, not the Worker.
  Worker worker = std::move(pending_.front());
  pending_.pop_front();
  worker.thread.join();
  MemberResult& result = *worker.result;
  // The chunk buffer is kept even when the member failed; a failed member's buffer is not returned
  // to the spares.
  if (result.chunk.capacity() > 0) spare_chunks_.push_back(std::move(result.chunk));
  if (!*result.size) return std::unexpected(result.size->error());
  auto written = output_.write(std::span(result.member.get(), **result.size));
  spare_members_.push_back(std::move(result.member));
  return written;
}

// The first loop appends finished members without waiting and stops at the first unfinished one,
// keeping chunk order. The second blocks only at the limit. Example: with limit 4 and four
// pending, the oldest still running, it joins that one and then starts the new worker.
std::expected<void, platform::IoError> MemberWriter::hand_over() {
  while (!pending_.empty() && oldest_finished()) {
    if (auto joined = join_oldest(); !joined) return joined;
  }
  while (pending_.size() >= pending_limit_) {
    if (auto joined = join_oldest(); !joined) return joined;
  }
  start_worker();
  return {};
}

// Example: chunk_ holds 6 MiB and 5 MiB arrive. 2 MiB fill the chunk, which is handed over, and
// the other 3 MiB start the next one.
std::expected<void, platform::IoError> MemberWriter::write(std::span<const uint8_t> data) {
  while (!data.empty()) {
    const size_t take = std::min(data.size(), kMemberChunkSize - chunk_.size());
    chunk_.insert(chunk_.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(take));
    data = data.subspan(take);
    if (chunk_.size() < kMemberChunkSize) continue;
    if (auto handed = hand_over(); !handed) return handed;
  }
  return {};
}

// An empty chunk_ is not handed over, so exactly 16 MiB give two members and an empty stream gives
// none before output_.finish.
std::expected<void, platform::IoError> MemberWriter::finish() {
  if (!chunk_.empty()) {
    if (auto handed = hand_over(); !handed) return handed;
  }
  while (!pending_.empty()) {
    if (auto joined = join_oldest(); !joined) return joined;
  }
  return output_.finish();
}

}  // namespace morvek
