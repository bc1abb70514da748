#include "core/codec/bzip2_parallel.h"

#include <bzlib.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string_view>

namespace morvek::codec {
namespace {

// Input is read in pieces of this size while looking for the next stream mark; the first
// read is smaller, and each one after twice the last, so that a small file costs little.
constexpr size_t kReadSize = 4u << 20;
constexpr size_t kFirstReadSize = 64u << 10;
// A worker hands at most this much output to libbz2 at once, and checks for a stop after.
constexpr size_t kOutputStep = 1u << 20;
// A piece's output starts at three times its input, and at least this much.
constexpr size_t kFirstOutput = 64u << 10;
// "BZh", a level digit 1-9, then the first block's magic (pi in BCD).
constexpr std::string_view kBlockMagic = "\x31\x41\x59\x26\x53\x59";
constexpr size_t kMarkSize = 4 + kBlockMagic.size();

bool is_mark(const uint8_t* p) {
  return p[0] == 'B' && p[1] == 'Z' && p[2] == 'h' && p[3] >= '1' && p[3] <= '9' &&
         std::memcmp(p + 4, kBlockMagic.data(), kBlockMagic.size()) == 0;
}

// Decodes `input` into `output` when it is exactly one whole, sound bzip2 stream of at
// most `limit` decoded bytes; false otherwise (or when `stop` is raised).
bool decode_one_stream(std::span<const uint8_t> input, std::vector<uint8_t>& output,
                       size_t limit, const std::atomic<bool>& stop) {
  bz_stream z{};
  if (BZ2_bzDecompressInit(&z, 0, 0) != BZ_OK) return false;
  z.next_in = const_cast<char*>(reinterpret_cast<const char*>(input.data()));
  z.avail_in = static_cast<unsigned>(input.size());
  output.resize(std::min(limit, std::max(input.size() * 3, kFirstOutput)));
  size_t produced = 0;
  bool whole = false;
  while (!stop.load(std::memory_order_relaxed)) {
    if (produced == output.size()) {
      if (output.size() == limit) break;
      output.resize(std::min(limit, output.size() * 2));
    }
    const size_t step = std::min(kOutputStep, output.size() - produced);
    z.next_out = reinterpret_cast<char*>(output.data() + produced);
    z.avail_out = static_cast<unsigned>(step);
    const int status = BZ2_bzDecompress(&z);
    produced += step - z.avail_out;
    if (status == BZ_STREAM_END) {
      whole = z.avail_in == 0;
      break;
    }
    // A stream cut short asks for more input while output room is left.
    if (status != BZ_OK || (z.avail_in == 0 && z.avail_out > 0)) break;
  }
  BZ2_bzDecompressEnd(&z);
  output.resize(whole ? produced : 0);
  return whole;
}

}  // namespace

struct Bzip2ParallelDecoder::Piece {
  enum class State { Waiting, Whole, NotWhole };
  std::vector<uint8_t> input;
  std::vector<uint8_t> output;
  size_t served = 0;
  State state = State::Waiting;
};

// The bytes held in memory, then the source (or the error it already gave).
class Bzip2ParallelDecoder::Replay final : public ByteReader {
 public:
  Replay(std::vector<uint8_t> held, ByteReader& source, std::optional<platform::IoError> error)
      : held_(std::move(held)), source_(source), error_(std::move(error)) {}

  std::expected<size_t, platform::IoError> read(std::span<uint8_t> out) override {
    if (position_ < held_.size()) {
      const size_t n = std::min(out.size(), held_.size() - position_);
      std::memcpy(out.data(), held_.data() + position_, n);
      position_ += n;
      return n;
    }
    if (error_) return std::unexpected(*error_);
    return source_.read(out);
  }

 private:
  std::vector<uint8_t> held_;
  size_t position_ = 0;
  ByteReader& source_;
  std::optional<platform::IoError> error_;
};

Bzip2ParallelDecoder::Bzip2ParallelDecoder(ByteReader& source, unsigned threads, size_t max_piece)
    : source_(source),
      threads_(std::max(threads, 1u)),
      max_pieces_(threads_ + 2),
      max_piece_(max_piece),
      read_size_(kFirstReadSize) {}

std::expected<std::unique_ptr<Bzip2ParallelDecoder>, platform::IoError> Bzip2ParallelDecoder::create(
    ByteReader& source, unsigned threads, size_t max_piece) {
  return std::unique_ptr<Bzip2ParallelDecoder>(
      new Bzip2ParallelDecoder(source, threads, max_piece));
}

Bzip2ParallelDecoder::~Bzip2ParallelDecoder() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  for (std::thread& worker : workers_) worker.join();
}

void Bzip2ParallelDecoder::work() {
  for (;;) {
    std::shared_ptr<Piece> piece;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      piece = std::move(queue_.front());
      queue_.pop_front();
    }
    // The piece's input is not written to once queued; its output and state are the
    // worker's until published under the lock.
    std::vector<uint8_t> output;
    const bool whole = decode_one_stream(piece->input, output, max_piece_, stopping_);
    {
      std::lock_guard lock(mutex_);
      piece->output = std::move(output);
      piece->state = whole ? Piece::State::Whole : Piece::State::NotWhole;
    }
    changed_.notify_all();
  }
}

std::optional<size_t> Bzip2ParallelDecoder::next_mark() {
  const uint8_t* base = pending_.data() + pending_start_;
  const size_t size = pending_.size() - pending_start_;
  size_t at = std::max<size_t>(scanned_, 1);
  while (at + kMarkSize <= size) {
    const void* found = std::memchr(base + at, 'B', size - kMarkSize + 1 - at);
    if (!found) {
      at = size - kMarkSize + 1;
      break;
    }
    at = static_cast<size_t>(static_cast<const uint8_t*>(found) - base);
    if (is_mark(base + at)) return at;
    ++at;
  }
  scanned_ = at;
  return std::nullopt;
}

void Bzip2ParallelDecoder::dispatch() {
  while (held_.size() < max_pieces_ && !input_abandoned_) {
    std::optional<size_t> end = next_mark();
    const size_t left = pending_.size() - pending_start_;
    if (!end) {
      // After a read failure the rest waits for the sequential decoder, which meets the
      // failure where it would have without pieces.
      if (source_error_) return;
      if (!input_ended_) {
        if (left > max_piece_) {
          input_abandoned_ = true;
          return;
        }
        // Less than a piece is left over: moving it to the front is cheap.
        if (left > 0 && pending_start_ > 0) {
          std::memmove(pending_.data(), pending_.data() + pending_start_, left);
        }
        pending_.resize(left + read_size_);
        read_size_ = std::min(kReadSize, read_size_ * 2);
        pending_start_ = 0;
        auto got = source_.read(std::span(pending_).subspan(left));
        pending_.resize(left + (got ? *got : 0));
        if (!got) {
          source_error_ = got.error();
          input_ended_ = true;
        } else if (*got == 0) {
          input_ended_ = true;
        }
        continue;
      }
      if (left == 0) return;
      end = left;  // the last piece: everything up to the end of the file
    }
    auto piece = std::make_shared<Piece>();
    piece->input.assign(pending_.begin() + static_cast<std::ptrdiff_t>(pending_start_),
                        pending_.begin() + static_cast<std::ptrdiff_t>(pending_start_ + *end));
    pending_start_ += *end;
    scanned_ = 0;
    held_.push_back(piece);
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(piece));
    }
    changed_.notify_all();
    // A worker starts with each piece queued, up to threads_: a file of one stream has one.
    if (workers_.size() < threads_) workers_.emplace_back([this] { work(); });
  }
}

std::expected<void, platform::IoError> Bzip2ParallelDecoder::take_over() {
  std::vector<uint8_t> rest;
  for (const auto& piece : held_) rest.insert(rest.end(), piece->input.begin(), piece->input.end());
  rest.insert(rest.end(), pending_.begin() + static_cast<std::ptrdiff_t>(pending_start_), pending_.end());
  held_.clear();
  pending_ = {};
  pending_start_ = 0;
  {
    // The workers' pieces are of no use any more.
    std::lock_guard lock(mutex_);
    queue_.clear();
    stopping_ = true;
  }
  changed_.notify_all();
  replay_ = std::make_unique<Replay>(std::move(rest), source_, source_error_);
  auto made = Bzip2Decoder::create(*replay_);
  if (!made) return std::unexpected(made.error());
  sequential_ = std::move(*made);
  return {};
}

std::expected<size_t, platform::IoError> Bzip2ParallelDecoder::read(std::span<uint8_t> out) {
  if (out.empty()) return 0;
  for (;;) {
    if (sequential_) return sequential_->read(out);
    dispatch();
    if (held_.empty()) {
      if (input_ended_ && !source_error_ && any_piece_ && pending_start_ == pending_.size()) return 0;
      if (auto taken = take_over(); !taken) return std::unexpected(taken.error());
      continue;
    }
    Piece& piece = *held_.front();
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return piece.state != Piece::State::Waiting; });
    }
    if (piece.state == Piece::State::NotWhole) {
      if (auto taken = take_over(); !taken) return std::unexpected(taken.error());
      continue;
    }
    if (piece.served < piece.output.size()) {
      const size_t n = std::min(out.size(), piece.output.size() - piece.served);
      std::memcpy(out.data(), piece.output.data() + piece.served, n);
      piece.served += n;
      return n;
    }
    held_.pop_front();
    any_piece_ = true;
  }
}

}  // namespace morvek::codec
