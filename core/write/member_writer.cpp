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

size_t pending_limit_for(unsigned processors) {
  return processors == 0 ? 1 : std::min(processors, kMaxPendingMembers);
}

}  // namespace

std::expected<std::vector<uint8_t>, platform::IoError> compress_member(
    StreamCodec codec, CompressionLevel level, std::span<const uint8_t> chunk,
    const std::atomic<bool>* stop) {
  switch (codec) {
    case StreamCodec::Gzip: return codec::gzip_member(chunk, deflate_level(level));
    case StreamCodec::Bzip2: return codec::bzip2_stream(chunk, bzip2_block_size(level), stop);
    case StreamCodec::Xz:
    case StreamCodec::Zstd: break;
  }
  return std::unexpected(codec::codec_error("este flujo no va por miembros"));
}

MemberWriter::MemberWriter(codec::ByteWriter& output, StreamCodec codec, CompressionLevel level)
    : output_(output),
      codec_(codec),
      level_(level),
      pending_limit_(pending_limit_for(platform::processor_count())) {
  chunk_.reserve(kMemberChunkSize);
}

MemberWriter::~MemberWriter() {
  shared_->stop = true;
  for (Worker& worker : pending_) worker.thread.detach();
}

uint64_t MemberWriter::backlog() const {
  uint64_t held = chunk_.size();
  std::lock_guard lock(shared_->mutex);
  for (const Worker& worker : pending_) {
    if (!worker.result->finished) held += worker.input;
  }
  return held;
}

void MemberWriter::start_worker() {
  auto result = std::make_shared<MemberResult>();
  std::vector<uint8_t> chunk = std::exchange(chunk_, {});
  if (spare_chunks_.empty()) {
    chunk_.reserve(kMemberChunkSize);
  } else {
    chunk_ = std::move(spare_chunks_.back());
    spare_chunks_.pop_back();
  }
  const size_t input = chunk.size();
  try {
    std::thread thread([shared = shared_, slot = result, codec = codec_, level = level_,
                        chunk = std::move(chunk)]() mutable {
      auto member = compress_member(codec, level, chunk, &shared->stop);
      chunk.clear();
      std::lock_guard lock(shared->mutex);
      slot->member = std::move(member);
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
  Worker worker = std::move(pending_.front());
  pending_.pop_front();
  worker.thread.join();
  spare_chunks_.push_back(std::move(worker.result->chunk));
  auto& member = *worker.result->member;
  if (!member) return std::unexpected(member.error());
  return output_.write(*member);
}

std::expected<void, platform::IoError> MemberWriter::write(std::span<const uint8_t> data) {
  while (!data.empty()) {
    const size_t take = std::min(data.size(), kMemberChunkSize - chunk_.size());
    chunk_.insert(chunk_.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(take));
    data = data.subspan(take);
    if (chunk_.size() < kMemberChunkSize) continue;
    start_worker();
    while (pending_.size() > pending_limit_) {
      if (auto joined = join_oldest(); !joined) return joined;
    }
  }
  return {};
}

std::expected<void, platform::IoError> MemberWriter::finish() {
  if (!chunk_.empty()) start_worker();
  while (!pending_.empty()) {
    if (auto joined = join_oldest(); !joined) return joined;
  }
  return output_.finish();
}

}  // namespace morvek
