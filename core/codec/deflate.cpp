#include "core/codec/deflate.h"

#include <zlib.h>

#include <algorithm>
#include <array>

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

struct DeflateEncoder::State {
  z_stream stream{};
  ~State() { deflateEnd(&stream); }
};

DeflateEncoder::DeflateEncoder(std::unique_ptr<State> state) : state_(std::move(state)) {}
DeflateEncoder::DeflateEncoder(DeflateEncoder&&) noexcept = default;
DeflateEncoder& DeflateEncoder::operator=(DeflateEncoder&&) noexcept = default;
DeflateEncoder::~DeflateEncoder() = default;

std::expected<DeflateEncoder, std::string> DeflateEncoder::create(int level) {
  auto state = std::make_unique<State>();
  if (deflateInit2(&state->stream, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    // deflateEnd on a stream that failed to initialise is harmless.
    return std::unexpected(std::string("deflateInit2 failed"));
  }
  return DeflateEncoder(std::move(state));
}

std::expected<void, std::string> DeflateEncoder::update(std::span<const uint8_t> input,
                                                        std::vector<uint8_t>& out) {
  return run(input, false, out);
}

std::expected<void, std::string> DeflateEncoder::finish(std::vector<uint8_t>& out) {
  return run({}, true, out);
}

std::expected<void, std::string> DeflateEncoder::run(std::span<const uint8_t> input, bool finish,
                                                     std::vector<uint8_t>& out) {
  z_stream& stream = state_->stream;
  constexpr size_t kMaxChunk = size_t{1} << 30;
  constexpr size_t kOutStep = 64 * 1024;
  size_t offset = 0;
  for (;;) {
    if (stream.avail_in == 0 && offset < input.size()) {
      const size_t chunk = std::min(kMaxChunk, input.size() - offset);
      stream.next_in = const_cast<Bytef*>(input.data() + offset);
      stream.avail_in = static_cast<uInt>(chunk);
      offset += chunk;
    }
    const size_t before = out.size();
    out.resize(before + kOutStep);
    stream.next_out = out.data() + before;
    stream.avail_out = static_cast<uInt>(kOutStep);
    const bool last_input = offset == input.size();
    const int status = deflate(&stream, finish && last_input ? Z_FINISH : Z_NO_FLUSH);
    out.resize(before + kOutStep - stream.avail_out);
    if (status == Z_STREAM_END) return {};
    if (status != Z_OK && status != Z_BUF_ERROR) {
      return std::unexpected(std::string(stream.msg ? stream.msg : "deflate failed"));
    }
    // Without Z_FINISH, zlib is done with the input once it leaves output space unused.
    if (!finish && last_input && stream.avail_in == 0 && stream.avail_out != 0) return {};
  }
}

}  // namespace morvek::codec
