/*
 * Writes bzip2 streams through libbz2. Bzip2Encoder hands caller data to the library in pieces of
 * at most 1 GiB and passes each 32 KiB of output to the ByteWriter it wraps. finish drives
 * BZ_FINISH until the stream ends, then finishes that writer. encode_stream feeds data a MiB at a
 * time so a stop flag is checked between pieces. bzip2_stream collects the result in a vector, and
 * bzip2_stream_into writes it into a caller's span through SpanWriter.
 */
#include "core/codec/bzip2_encoder.h"

#include <bzlib.h>

#include <algorithm>
#include <array>
#include <string>

namespace morvek::codec {
namespace {

constexpr size_t kOutputBufferSize = 32 * 1024;
// 1 << 30 fits the unsigned avail_in with room to spare.
constexpr size_t kMaxFeed = size_t{1} << 30;  // libbz2 counts input in 32 bits
constexpr size_t kStopCheckStep = size_t{1} << 20;

}  // namespace

struct Bzip2Encoder::State {
  bz_stream stream{};
  std::array<char, kOutputBufferSize> buffer{};
  bool initialised = false;
  ~State() {
    if (initialised) BZ2_bzCompressEnd(&stream);
  }
};

Bzip2Encoder::Bzip2Encoder(ByteWriter& out, std::unique_ptr<State> state)
    : out_(out), state_(std::move(state)) {}

Bzip2Encoder::~Bzip2Encoder() = default;

std::expected<std::unique_ptr<Bzip2Encoder>, platform::IoError> Bzip2Encoder::create(
    ByteWriter& out, int block_size_100k) {
  auto state = std::make_unique<State>();
  // The arguments after the block size are verbosity 0 and work factor 0, the library default. If
  // this fails, initialised stays false, so the destructor skips BZ2_bzCompressEnd.
  if (BZ2_bzCompressInit(&state->stream, block_size_100k, 0, 0) != BZ_OK) {
    return std::unexpected(codec_error("no se pudo iniciar el compresor bzip2"));
  }
  state->initialised = true;
  return std::unique_ptr<Bzip2Encoder>(new Bzip2Encoder(out, std::move(state)));
}

std::expected<void, platform::IoError> Bzip2Encoder::write(std::span<const uint8_t> data) {
  return run(data, false);
}

std::expected<void, platform::IoError> Bzip2Encoder::finish() {
  if (auto done = run({}, true); !done) return done;
  return out_.finish();
}

std::expected<void, platform::IoError> Bzip2Encoder::run(std::span<const uint8_t> data,
                                                          bool end) {
  bz_stream& z = state_->stream;
  for (;;) {
    // New input is set only after the library has taken the previous piece. write returns only at
    // avail_in == 0, so no unread caller bytes stay with the library.
    if (z.avail_in == 0 && !data.empty()) {
      const size_t feed = std::min(kMaxFeed, data.size());
      // bz_stream's next_in is a non-const char pointer; compression only reads through it.
      z.next_in = reinterpret_cast<char*>(const_cast<uint8_t*>(data.data()));
      z.avail_in = static_cast<unsigned>(feed);
      data = data.subspan(feed);
    }
    // Without end, the call returns once all input is taken; output held inside the library comes
    // out on later calls.
    if (!end && z.avail_in == 0) return {};
    z.next_out = state_->buffer.data();
    z.avail_out = static_cast<unsigned>(state_->buffer.size());
    // BZ_FINISH is asked for only once no data is left to hand over; until then BZ_RUN is used
    // even during finish.
    const bool finishing = end && data.empty();
    const int status = BZ2_bzCompress(&z, finishing ? BZ_FINISH : BZ_RUN);
    if (status != BZ_RUN_OK && status != BZ_FINISH_OK && status != BZ_STREAM_END) {
      return std::unexpected(codec_error("error del compresor bzip2 (" + std::to_string(status) + ")"));
    }
    const size_t produced = state_->buffer.size() - z.avail_out;
    if (produced > 0) {
      auto bytes = std::span(reinterpret_cast<const uint8_t*>(state_->buffer.data()), produced);
      if (auto w = out_.write(bytes); !w) return w;
    }
    // BZ_STREAM_END comes only under BZ_FINISH; BZ_FINISH_OK repeats the loop with an emptied
    // buffer until then.
    if (status == BZ_STREAM_END) return {};
  }
}

namespace {

// Bytes written into a fixed span; a write past its end fails.
class SpanWriter final : public ByteWriter {
 public:
  explicit SpanWriter(std::span<uint8_t> out) : out_(out) {}
  std::expected<void, platform::IoError> write(std::span<const uint8_t> data) override {
    // Comparing against the room left avoids overflow in size_ + data.size().
    if (data.size() > out_.size() - size_) {
      return std::unexpected(codec_error("sin espacio para el flujo bzip2"));
    }
    std::copy(data.begin(), data.end(), out_.begin() + static_cast<std::ptrdiff_t>(size_));
    size_ += data.size();
    return {};
  }
  std::expected<void, platform::IoError> finish() override { return {}; }
  size_t size() const { return size_; }

 private:
  std::span<uint8_t> out_;
  size_t size_ = 0;
};

std::expected<void, platform::IoError> encode_stream(std::span<const uint8_t> data,
                                                     int block_size_100k, ByteWriter& sink,
                                                     const std::atomic<bool>* stop) {
  auto encoder = Bzip2Encoder::create(sink, block_size_100k);
  if (!encoder) return std::unexpected(encoder.error());
  while (!data.empty()) {
    // The flag is checked before each MiB. Empty data never checks it and still gets a whole
    // stream with a header and an end mark.
    if (stop && stop->load(std::memory_order_relaxed)) {
      return std::unexpected(platform::IoError::custom(platform::IoErrorKind::Interrupted, "cancelado"));
    }
    const auto piece = data.first(std::min(data.size(), kStopCheckStep));
    if (auto w = (*encoder)->write(piece); !w) return w;
    data = data.subspan(piece.size());
  }
  return (*encoder)->finish();
}

}  // namespace

std::expected<std::vector<uint8_t>, platform::IoError> bzip2_stream(
    std::span<const uint8_t> data, int block_size_100k, const std::atomic<bool>* stop) {
  std::vector<uint8_t> stream;
  // Half the input size is only a first capacity; the vector grows past it as needed.
  stream.reserve(data.size() / 2);
  VectorWriter sink(stream);
  if (auto encoded = encode_stream(data, block_size_100k, sink, stop); !encoded) {
    return std::unexpected(encoded.error());
  }
  return stream;
}

// For example, 1,000,000 bytes gives 1,000,000 + 10,000 + 600 = 1,010,600.
size_t bzip2_stream_bound(size_t size) { return size + size / 100 + 600; }

std::expected<size_t, platform::IoError> bzip2_stream_into(std::span<const uint8_t> data,
                                                           int block_size_100k,
                                                           std::span<uint8_t> out,
                                                           const std::atomic<bool>* stop) {
  SpanWriter sink(out);
  if (auto encoded = encode_stream(data, block_size_100k, sink, stop); !encoded) {
    return std::unexpected(encoded.error());
  }
  // The stream occupies out[0, size); after an error, out may hold a partial stream.
  return sink.size();
}

}  // namespace morvek::codec
