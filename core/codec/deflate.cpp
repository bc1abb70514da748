#include "core/codec/deflate.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

namespace morvek::codec {

std::expected<uint64_t, std::string> deflate_raw_compressed_size(std::span<const uint8_t> data,
                                                                 int level) {
  z_stream stream{};
  if (deflateInit2(&stream, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return std::unexpected(std::string("deflateInit2 failed"));
  }
  std::array<uint8_t, 32 * 1024> out;
  uint64_t total = 0;
  size_t offset = 0;
  int status = Z_OK;
  // zlib counts avail_in in 32 bits: feed at most 1 GiB at a time.
  constexpr size_t kMaxChunk = size_t{1} << 30;
  while (status != Z_STREAM_END) {
    if (stream.avail_in == 0 && offset < data.size()) {
      const size_t chunk = std::min(kMaxChunk, data.size() - offset);
      stream.next_in = const_cast<Bytef*>(data.data() + offset);
      stream.avail_in = static_cast<uInt>(chunk);
      offset += chunk;
    }
    stream.next_out = out.data();
    stream.avail_out = static_cast<uInt>(out.size());
    const int flush = offset == data.size() ? Z_FINISH : Z_NO_FLUSH;
    status = deflate(&stream, flush);
    if (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR) {
      deflateEnd(&stream);
      return std::unexpected(std::string("deflate failed"));
    }
    total += out.size() - stream.avail_out;
  }
  deflateEnd(&stream);
  return total;
}

}  // namespace morvek::codec

namespace morvek::codec {
namespace {

constexpr size_t kWindowSize = 32 * 1024;

// One z_stream for raw Deflate, made on first use and reset between blocks.
class RawDeflater {
 public:
  explicit RawDeflater(int level) : level_(level) {}
  ~RawDeflater() {
    if (ready_) deflateEnd(&stream_);
  }
  RawDeflater(const RawDeflater&) = delete;
  RawDeflater& operator=(const RawDeflater&) = delete;

  // Compresses `payload` after priming the window with `dictionary`, appending to `out`:
  // a sync flush ends the output on a byte boundary unless `last`, which ends the stream.
  std::expected<void, std::string> compress(std::span<const uint8_t> dictionary,
                                            std::span<const uint8_t> payload, bool last,
                                            std::vector<uint8_t>& out) {
    if (!ready_) {
      if (deflateInit2(&stream_, level_, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        return std::unexpected(std::string("deflateInit2 failed"));
      }
      ready_ = true;
    } else if (deflateReset(&stream_) != Z_OK) {
      return std::unexpected(std::string("deflateReset failed"));
    }
    if (!dictionary.empty() &&
        deflateSetDictionary(&stream_, dictionary.data(), static_cast<uInt>(dictionary.size())) !=
            Z_OK) {
      return std::unexpected(std::string("deflateSetDictionary failed"));
    }
    // Blocks are at most kDeflateBlockSize, far below zlib's 32-bit counts.
    stream_.next_in = const_cast<Bytef*>(payload.data());
    stream_.avail_in = static_cast<uInt>(payload.size());
    const int flush = last ? Z_FINISH : Z_SYNC_FLUSH;
    for (;;) {
      const size_t before = out.size();
      const size_t room = deflateBound(&stream_, stream_.avail_in) + 16;
      out.resize(before + room);
      stream_.next_out = out.data() + before;
      stream_.avail_out = static_cast<uInt>(room);
      const int status = deflate(&stream_, flush);
      out.resize(before + room - stream_.avail_out);
      if (status == Z_STREAM_END) return {};
      if (status != Z_OK && status != Z_BUF_ERROR) {
        return std::unexpected(std::string(stream_.msg ? stream_.msg : "deflate failed"));
      }
      // A sync flush is complete once zlib leaves output space unused.
      if (!last && stream_.avail_in == 0 && stream_.avail_out != 0) return {};
    }
  }

 private:
  int level_;
  bool ready_ = false;
  z_stream stream_{};
};

// A block on its way through a helper: its input (the dictionary, then the payload), and
// once done its output or zlib's error.
struct Block {
  std::vector<uint8_t> input;
  size_t dictionary = 0;
  std::vector<uint8_t> output;
  std::optional<std::string> error;
  bool done = false;
};

}  // namespace

struct DeflateEncoder::State {
  int level;
  unsigned helper_limit;  // helper threads at most
  RawDeflater own;        // the calling thread's stream: short inputs and the last block
  // The block being filled: up to 32 KiB of the previous block's end, then its payload.
  std::vector<uint8_t> filling;
  size_t filling_dictionary = 0;
  std::vector<std::vector<uint8_t>> spare;  // input buffers of collected blocks

  std::mutex mutex;
  std::condition_variable work_ready;  // helpers wait here for queued blocks
  std::condition_variable block_done;  // the calling thread waits here for the oldest
  std::deque<std::shared_ptr<Block>> queued;     // not yet taken by a helper
  std::deque<std::shared_ptr<Block>> in_flight;  // every dispatched block, oldest first
  std::vector<std::thread> helpers;
  unsigned idle = 0;
  bool stopping = false;

  State(int level_, unsigned helpers_) : level(level_), helper_limit(helpers_), own(level_) {}

  ~State() { stop_helpers(); }

  void stop_helpers() {
    {
      std::lock_guard lock(mutex);
      stopping = true;
    }
    work_ready.notify_all();
    for (std::thread& helper : helpers) helper.join();
    helpers.clear();
  }

  void helper_loop() {
    RawDeflater deflater(level);
    std::unique_lock lock(mutex);
    for (;;) {
      ++idle;
      work_ready.wait(lock, [&] { return stopping || !queued.empty(); });
      --idle;
      if (stopping) return;
      std::shared_ptr<Block> block = std::move(queued.front());
      queued.pop_front();
      lock.unlock();
      const std::span<const uint8_t> input(block->input);
      auto ok = deflater.compress(input.first(block->dictionary), input.subspan(block->dictionary),
                                  false, block->output);
      lock.lock();
      if (!ok) block->error = std::move(ok.error());
      block->done = true;
      block_done.notify_all();
    }
  }

  size_t payload() const { return filling.size() - filling_dictionary; }

  // Hands the full block being filled to the helpers and starts the next one with its
  // dictionary.
  void dispatch() {
    auto block = std::make_shared<Block>();
    block->dictionary = filling_dictionary;
    std::vector<uint8_t> next;
    if (!spare.empty()) {
      next = std::move(spare.back());
      spare.pop_back();
    }
    next.clear();
    next.reserve(kWindowSize + kDeflateBlockSize);
    next.insert(next.end(), filling.end() - kWindowSize, filling.end());
    block->input = std::move(filling);
    filling = std::move(next);
    filling_dictionary = kWindowSize;
    {
      std::lock_guard lock(mutex);
      queued.push_back(block);
      in_flight.push_back(std::move(block));
      if (idle == 0 && helpers.size() < helper_limit) {
        helpers.emplace_back([this] { helper_loop(); });
      }
    }
    work_ready.notify_one();
  }

  // Appends the output of finished blocks at the head of the line to `out`; with `wait`
  // it first waits until the oldest block is done.
  std::expected<void, std::string> collect(std::vector<uint8_t>& out, bool wait) {
    std::unique_lock lock(mutex);
    if (wait && !in_flight.empty()) {
      block_done.wait(lock, [&] { return in_flight.front()->done; });
    }
    while (!in_flight.empty() && in_flight.front()->done) {
      std::shared_ptr<Block> block = std::move(in_flight.front());
      in_flight.pop_front();
      if (block->error) return std::unexpected(std::move(*block->error));
      out.insert(out.end(), block->output.begin(), block->output.end());
      spare.push_back(std::move(block->input));
    }
    return {};
  }

  bool anything_in_flight() {
    std::lock_guard lock(mutex);
    return !in_flight.empty();
  }
};

DeflateEncoder::DeflateEncoder(std::unique_ptr<State> state) : state_(std::move(state)) {}
DeflateEncoder::DeflateEncoder(DeflateEncoder&&) noexcept = default;
DeflateEncoder& DeflateEncoder::operator=(DeflateEncoder&&) noexcept = default;
DeflateEncoder::~DeflateEncoder() = default;

std::expected<DeflateEncoder, std::string> DeflateEncoder::create(int level, unsigned threads) {
  if (level < 0 || level > 9) return std::unexpected(std::string("deflate level out of range"));
  return DeflateEncoder(std::make_unique<State>(level, threads > 1 ? threads - 1 : 0));
}

std::expected<void, std::string> DeflateEncoder::update(std::span<const uint8_t> input,
                                                        std::vector<uint8_t>& out) {
  State& s = *state_;
  // Blocks in flight at most: enough to keep every helper busy while the caller reads.
  const size_t in_flight_limit = 2 * size_t{s.helper_limit} + 1;
  while (!input.empty()) {
    if (s.payload() == kDeflateBlockSize) {
      if (s.helper_limit == 0) {
        // No helpers: compress the full block here, in the same layout.
        const std::span<const uint8_t> block(s.filling);
        if (auto ok = s.own.compress(block.first(s.filling_dictionary),
                                     block.subspan(s.filling_dictionary), false, out);
            !ok) {
          return ok;
        }
        s.filling.erase(s.filling.begin(), s.filling.end() - kWindowSize);
        s.filling_dictionary = kWindowSize;
      } else {
        s.dispatch();
        for (;;) {
          {
            std::lock_guard lock(s.mutex);
            if (s.in_flight.size() <= in_flight_limit) break;
          }
          if (auto ok = s.collect(out, true); !ok) return ok;
        }
      }
    }
    if (s.filling.capacity() == 0) s.filling.reserve(std::min(input.size(), kDeflateBlockSize));
    const size_t take = std::min(input.size(), kDeflateBlockSize - s.payload());
    s.filling.insert(s.filling.end(), input.begin(), input.begin() + take);
    input = input.subspan(take);
  }
  if (s.helper_limit != 0) return s.collect(out, false);
  return {};
}

std::expected<void, std::string> DeflateEncoder::finish(std::vector<uint8_t>& out) {
  State& s = *state_;
  // The last block is compressed here while the helpers finish theirs.
  std::vector<uint8_t> tail;
  const std::span<const uint8_t> block(s.filling);
  auto last = s.own.compress(block.first(s.filling_dictionary),
                             block.subspan(s.filling_dictionary), true, tail);
  while (s.anything_in_flight()) {
    if (auto ok = s.collect(out, true); !ok) return ok;
  }
  s.stop_helpers();
  if (!last) return last;
  out.insert(out.end(), tail.begin(), tail.end());
  s.filling = {};
  return {};
}

}  // namespace morvek::codec
