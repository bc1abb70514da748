#include "core/codec/xz_encoder.h"

#include <lzma.h>

#include <array>
#include <string>

#include "core/codec/xz_decoder.h"

namespace morvek::codec {
namespace {

constexpr size_t kOutputBufferSize = 64 * 1024;

}  // namespace

struct XzEncoder::State {
  lzma_stream stream = LZMA_STREAM_INIT;
  std::array<uint8_t, kOutputBufferSize> buffer{};
  ~State() { lzma_end(&stream); }
};

XzEncoder::XzEncoder(ByteWriter& out, std::unique_ptr<State> state)
    : out_(out), state_(std::move(state)) {}

XzEncoder::~XzEncoder() = default;

std::expected<std::unique_ptr<XzEncoder>, platform::IoError> XzEncoder::create(
    ByteWriter& out, const XzSettings& settings) {
  lzma_options_lzma options{};
  if (lzma_lzma_preset(&options, settings.preset) != 0) {
    return std::unexpected(codec_error("preajuste xz no válido"));
  }
  options.dict_size = settings.dict_size;
  options.nice_len = settings.nice_len;
  options.depth = settings.depth;
  options.mode = settings.fast_mode ? LZMA_MODE_FAST : LZMA_MODE_NORMAL;
  options.mf = settings.match_finder == XzMatchFinder::HashChain4 ? LZMA_MF_HC4 : LZMA_MF_BT4;
  options.lc = 3;
  options.lp = 0;
  options.pb = 2;

  std::array<lzma_filter, 2> filters = {{{LZMA_FILTER_LZMA2, &options},
                                         {LZMA_VLI_UNKNOWN, nullptr}}};
  lzma_mt mt{};
  mt.flags = 0;
  mt.threads = settings.threads == 0 ? 1 : settings.threads;
  mt.block_size = settings.block_size;
  // lzma_code() comes back after this long without progress, so a waiting write or
  // finish can ask the poll; the bytes written do not depend on it.
  mt.timeout = kPollIntervalMs;
  mt.filters = filters.data();
  mt.check = LZMA_CHECK_CRC64;

  auto state = std::make_unique<State>();
  // The filter chain is copied by the encoder; `options` may go out of scope.
  const lzma_ret ret = lzma_stream_encoder_mt(&state->stream, &mt);
  if (ret != LZMA_OK) return std::unexpected(codec_error(xz_error_text(ret)));
  return std::unique_ptr<XzEncoder>(new XzEncoder(out, std::move(state)));
}

std::expected<void, platform::IoError> XzEncoder::write(std::span<const uint8_t> data) {
  return run(data, false);
}

std::expected<void, platform::IoError> XzEncoder::finish() {
  if (auto done = run({}, true); !done) return done;
  return out_.finish();
}

uint64_t XzEncoder::backlog() const {
  uint64_t compressed = 0;
  uint64_t produced = 0;
  lzma_get_progress(&state_->stream, &compressed, &produced);
  const uint64_t taken = state_->stream.total_in;
  return taken > compressed ? taken - compressed : 0;
}

std::expected<void, platform::IoError> XzEncoder::run(std::span<const uint8_t> data, bool end) {
  lzma_stream& z = state_->stream;
  z.next_in = data.data();
  z.avail_in = data.size();
  for (;;) {
    if (!end && z.avail_in == 0) return {};
    z.next_out = state_->buffer.data();
    z.avail_out = state_->buffer.size();
    const lzma_ret ret = lzma_code(&z, end ? LZMA_FINISH : LZMA_RUN);
    if (ret != LZMA_OK && ret != LZMA_STREAM_END) {
      return std::unexpected(codec_error(xz_error_text(ret)));
    }
    const size_t produced = state_->buffer.size() - z.avail_out;
    if (produced > 0) {
      if (auto w = out_.write(std::span(state_->buffer).first(produced)); !w) return w;
    }
    if (ret == LZMA_STREAM_END) return {};
    // Input left over, or the end not reached yet: the call waited for the threads or
    // filled the output buffer.
    if (end || z.avail_in > 0) {
      if (auto asked = ask_poll(); !asked) return asked;
    }
  }
}

}  // namespace morvek::codec
