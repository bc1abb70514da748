#include "core/codec/lzma_raw_encoder.h"

#include <lzma.h>

#include <algorithm>
#include <deque>
#include <future>

#include "core/codec/lzma_raw.h"
#include "core/codec/xz_decoder.h"

namespace morvek::codec {
namespace {

constexpr size_t kOutputBufferSize = 64 * 1024;

platform::IoError lzma_error(lzma_ret ret) { return codec_error(xz_error_text(ret)); }

lzma_options_lzma encoder_options(const LzmaSettings& settings) {
  lzma_options_lzma options{};
  lzma_lzma_preset(&options, 6);
  options.dict_size = std::max<uint32_t>(settings.dict_size, LZMA_DICT_SIZE_MIN);
  options.lc = 3;
  options.lp = 0;
  options.pb = 2;
  options.mode = settings.fast_mode ? LZMA_MODE_FAST : LZMA_MODE_NORMAL;
  options.nice_len = settings.nice_len;
  options.mf = settings.match_finder == LzmaMatchFinder::HashChain4 ? LZMA_MF_HC4 : LZMA_MF_BT4;
  options.depth = settings.depth;
  return options;
}

// Runs `stream` over all of `input` with `action`, appending everything it produces.
std::expected<void, platform::IoError> encode_into(lzma_stream& stream,
                                                  std::span<const uint8_t> input,
                                                  lzma_action action, std::vector<uint8_t>& out) {
  stream.next_in = input.data();
  stream.avail_in = input.size();
  uint8_t buffer[kOutputBufferSize];
  for (;;) {
    stream.next_out = buffer;
    stream.avail_out = sizeof buffer;
    const lzma_ret ret = lzma_code(&stream, action);
    out.insert(out.end(), buffer, buffer + (sizeof buffer - stream.avail_out));
    if (ret == LZMA_STREAM_END) return {};
    if (ret != LZMA_OK) return std::unexpected(lzma_error(ret));
    if (action == LZMA_RUN && stream.avail_in == 0 && stream.avail_out != 0) return {};
  }
}

// One raw LZMA2 stream of `input` with its end marker.
std::expected<std::vector<uint8_t>, platform::IoError> encode_lzma2_stream(
    std::span<const uint8_t> input, const lzma_options_lzma& options) {
  lzma_options_lzma copy = options;
  lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &copy}, {LZMA_VLI_UNKNOWN, nullptr}};
  lzma_stream stream = LZMA_STREAM_INIT;
  const lzma_ret ret = lzma_raw_encoder(&stream, filters);
  if (ret != LZMA_OK) return std::unexpected(lzma_error(ret));
  std::vector<uint8_t> out;
  out.reserve(input.size() / 2 + 1024);
  auto done = encode_into(stream, input, LZMA_FINISH, out);
  lzma_end(&stream);
  if (!done) return std::unexpected(done.error());
  return out;
}

}  // namespace

uint8_t lzma2_dictionary_property(uint32_t dict_size) {
  for (uint8_t p = 0; p < 40; ++p) {
    if (lzma2_dictionary_size(p) >= dict_size) return p;
  }
  return 40;
}

using ChunkResult = std::expected<std::vector<uint8_t>, platform::IoError>;

struct Lzma2Encoder::State {
  lzma_options_lzma options{};
  uint32_t threads = 1;
  // Single-threaded: one streaming encoder.
  lzma_stream stream = LZMA_STREAM_INIT;
  std::vector<uint8_t> pending;
  // Multi-threaded: the chunk being filled and the chunks being compressed, in order.
  std::vector<uint8_t> chunk;
  std::deque<std::future<ChunkResult>> in_flight;
  bool any_chunk = false;
  ~State() { lzma_end(&stream); }
};

Lzma2Encoder::Lzma2Encoder(ByteWriter& out, std::unique_ptr<State> state)
    : out_(out), state_(std::move(state)) {}

Lzma2Encoder::~Lzma2Encoder() = default;

std::expected<std::unique_ptr<Lzma2Encoder>, platform::IoError> Lzma2Encoder::create(
    ByteWriter& out, const LzmaSettings& settings, uint32_t threads) {
  auto state = std::make_unique<State>();
  state->options = encoder_options(settings);
  state->threads = std::max<uint32_t>(threads, 1);
  if (state->threads == 1) {
    lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &state->options}, {LZMA_VLI_UNKNOWN, nullptr}};
    const lzma_ret ret = lzma_raw_encoder(&state->stream, filters);
    if (ret != LZMA_OK) return std::unexpected(lzma_error(ret));
  }
  return std::unique_ptr<Lzma2Encoder>(new Lzma2Encoder(out, std::move(state)));
}

namespace {

// Writes the oldest chunk in flight without its end marker.
std::expected<void, platform::IoError> write_oldest(std::deque<std::future<ChunkResult>>& in_flight,
                                                    ByteWriter& out) {
  ChunkResult packed = in_flight.front().get();
  in_flight.pop_front();
  if (!packed) return std::unexpected(packed.error());
  if (packed->empty() || packed->back() != 0) {
    return std::unexpected(codec_error("fragmento LZMA2 sin marca de fin"));
  }
  return out.write(std::span(*packed).first(packed->size() - 1));
}

}  // namespace

std::expected<void, platform::IoError> Lzma2Encoder::write(std::span<const uint8_t> data) {
  State& s = *state_;
  if (s.threads == 1) {
    s.pending.clear();
    auto done = encode_into(s.stream, data, LZMA_RUN, s.pending);
    if (!done) return done;
    return s.pending.empty() ? std::expected<void, platform::IoError>{} : out_.write(s.pending);
  }
  while (!data.empty()) {
    if (s.chunk.capacity() < kLzma2ChunkSize) s.chunk.reserve(kLzma2ChunkSize);
    const size_t take = std::min(data.size(), kLzma2ChunkSize - s.chunk.size());
    s.chunk.insert(s.chunk.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(take));
    data = data.subspan(take);
    if (s.chunk.size() < kLzma2ChunkSize) break;
    if (s.in_flight.size() >= s.threads) {
      auto written = write_oldest(s.in_flight, out_);
      if (!written) return written;
    }
    s.in_flight.push_back(std::async(std::launch::async,
                                     [chunk = std::move(s.chunk), options = s.options] {
                                       return encode_lzma2_stream(chunk, options);
                                     }));
    s.chunk = {};
    s.any_chunk = true;
  }
  return {};
}

std::expected<void, platform::IoError> Lzma2Encoder::finish() {
  State& s = *state_;
  if (s.threads == 1) {
    s.pending.clear();
    auto done = encode_into(s.stream, {}, LZMA_FINISH, s.pending);
    if (!done) return done;
    auto written = out_.write(s.pending);
    if (!written) return written;
    return out_.finish();
  }
  if (!s.chunk.empty()) {
    s.in_flight.push_back(std::async(std::launch::async,
                                     [chunk = std::move(s.chunk), options = s.options] {
                                       return encode_lzma2_stream(chunk, options);
                                     }));
    s.chunk = {};
  }
  while (!s.in_flight.empty()) {
    auto written = write_oldest(s.in_flight, out_);
    if (!written) return written;
  }
  static constexpr uint8_t kEndMarker[] = {0};
  auto written = out_.write(kEndMarker);
  if (!written) return written;
  return out_.finish();
}

std::expected<LzmaEncoded, platform::IoError> encode_lzma(std::span<const uint8_t> data,
                                                          const LzmaSettings& settings) {
  lzma_options_lzma options = encoder_options(settings);
  lzma_filter filter = {LZMA_FILTER_LZMA1, &options};
  lzma_filter filters[] = {filter, {LZMA_VLI_UNKNOWN, nullptr}};
  LzmaEncoded encoded;
  encoded.properties.resize(5);
  lzma_ret ret = lzma_properties_encode(&filter, encoded.properties.data());
  if (ret != LZMA_OK) return std::unexpected(lzma_error(ret));
  lzma_stream stream = LZMA_STREAM_INIT;
  ret = lzma_raw_encoder(&stream, filters);
  if (ret != LZMA_OK) return std::unexpected(lzma_error(ret));
  auto done = encode_into(stream, data, LZMA_FINISH, encoded.packed);
  lzma_end(&stream);
  if (!done) return std::unexpected(done.error());
  return encoded;
}

}  // namespace morvek::codec
