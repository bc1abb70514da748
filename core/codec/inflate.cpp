/*
 * Raw Deflate decoding over zlib: create() sets up a z_stream owned by State, and each decode()
 * call points zlib at the caller's input and output spans, runs one inflate pass and reports how
 * many bytes of each it used. Reaching the stream end latches finished_, after which decode()
 * returns an empty Step without touching zlib.
 */
#include "core/codec/inflate.h"

#include <zlib.h>

#include <algorithm>

namespace morvek::codec {

struct InflateDecoder::State {
  z_stream stream{};
  ~State() { inflateEnd(&stream); }
};

InflateDecoder::InflateDecoder(std::unique_ptr<State> state) : state_(std::move(state)) {}
InflateDecoder::InflateDecoder(InflateDecoder&&) noexcept = default;
InflateDecoder& InflateDecoder::operator=(InflateDecoder&&) noexcept = default;
InflateDecoder::~InflateDecoder() = default;

std::expected<InflateDecoder, std::string> InflateDecoder::create() {
  auto state = std::make_unique<State>();
  // Negative window bits make zlib read raw Deflate with no header or checksum, using the largest
  // window.
  if (inflateInit2(&state->stream, -MAX_WBITS) != Z_OK) {
    return std::unexpected(std::string("inflateInit2 failed"));
  }
  return InflateDecoder(std::move(state));
}

std::expected<InflateDecoder::Step, std::string> InflateDecoder::decode(
    std::span<const uint8_t> input, std::span<uint8_t> output) {
  if (finished_) return Step{};
  z_stream& stream = state_->stream;
  // zlib counts in 32 bits; the callers' buffers are far smaller, but stay within it.
  constexpr size_t kMaxChunk = size_t{1} << 30;
  const size_t in_size = std::min(input.size(), kMaxChunk);
  const size_t out_size = std::min(output.size(), kMaxChunk);
  stream.next_in = const_cast<Bytef*>(input.data());
  stream.avail_in = static_cast<uInt>(in_size);
  stream.next_out = output.data();
  stream.avail_out = static_cast<uInt>(out_size);
  const int status = inflate(&stream, Z_NO_FLUSH);
  Step step{in_size - stream.avail_in, out_size - stream.avail_out};
  if (status == Z_STREAM_END) {
    finished_ = true;
    return step;
  }
  // Z_BUF_ERROR with nothing consumed or produced only means zlib had no room to make progress, so
  // it is returned as an empty step rather than as a failure.
  if (status == Z_OK || (status == Z_BUF_ERROR && step.consumed == 0 && step.produced == 0)) {
    return step;
  }
  return std::unexpected(std::string(stream.msg ? stream.msg : "invalid deflate data"));
}

}  // namespace morvek::codec
