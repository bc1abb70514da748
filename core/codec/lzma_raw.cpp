#include "core/codec/lzma_raw.h"

#include <lzma.h>

#include <algorithm>
#include <optional>
#include <string>

namespace morvek::codec {
namespace {

constexpr size_t kInputBufferSize = 32 * 1024;

// The texts of liblzma's failures for raw streams (those of an xz stream say "xz").
platform::IoError lzma_error(lzma_ret ret) {
  switch (ret) {
    case LZMA_MEM_ERROR: return codec_error("sin memoria para el códec LZMA");
    case LZMA_MEMLIMIT_ERROR: return codec_error("el flujo LZMA necesita más memoria de la permitida");
    case LZMA_OPTIONS_ERROR: return codec_error("propiedades LZMA no soportadas");
    case LZMA_DATA_ERROR: return codec_error("datos LZMA dañados");
    case LZMA_BUF_ERROR: return codec_error("datos LZMA truncados");
    default: return codec_error("error del códec LZMA (" + std::to_string(ret) + ")");
  }
}


}  // namespace

uint32_t lzma2_dictionary_size(uint8_t property) {
  if (property >= 40) return 0xFFFFFFFFu;
  return (2u | (property & 1u)) << (property / 2 + 11);
}

struct LzmaRawDecoder::State {
  lzma_stream stream = LZMA_STREAM_INIT;
  lzma_options_lzma options{};
  std::vector<uint8_t> input = std::vector<uint8_t>(kInputBufferSize);
  uint64_t remaining = 0;
  bool lzma2 = false;
  bool source_ended = false;
  bool stream_ended = false;  // liblzma has reported the end of the stream
  // A failure met after some output of the same read: given by the next read, so that
  // the bytes decoded before the damage are all handed out whatever the read sizes.
  std::optional<platform::IoError> failure;
  ~State() { lzma_end(&stream); }

  // Reads more input once all of it is used, until the source ends.
  std::expected<void, platform::IoError> refill(ByteReader& source) {
    if (stream.avail_in > 0 || source_ended) return {};
    auto got = source.read(input);
    if (!got) return std::unexpected(got.error());
    source_ended = *got == 0;
    stream.next_in = input.data();
    stream.avail_in = *got;
    return {};
  }
};

LzmaRawDecoder::LzmaRawDecoder(ByteReader& source, std::unique_ptr<State> state)
    : source_(source), state_(std::move(state)) {}

LzmaRawDecoder::~LzmaRawDecoder() = default;

std::expected<std::unique_ptr<LzmaRawDecoder>, platform::IoError> LzmaRawDecoder::create(
    ByteReader& source, LzmaKind kind, std::span<const uint8_t> properties,
    uint64_t unpacked_size) {
  auto state = std::make_unique<State>();
  lzma_options_lzma& options = state->options;
  uint64_t dictionary = 0;
  lzma_filter filters[2] = {{LZMA_VLI_UNKNOWN, nullptr}, {LZMA_VLI_UNKNOWN, nullptr}};
  if (kind == LzmaKind::Lzma) {
    if (properties.size() != 5 || properties[0] >= 9 * 5 * 5) {
      return std::unexpected(codec_error("propiedades LZMA no válidas"));
    }
    uint32_t d = properties[0];
    options.lc = d % 9;
    d /= 9;
    options.lp = d % 5;
    options.pb = d / 5;
    if (options.lc + options.lp > LZMA_LCLP_MAX) {
      return std::unexpected(codec_error("propiedades LZMA no soportadas"));
    }
    dictionary = uint64_t{properties[1]} | uint64_t{properties[2]} << 8 |
                 uint64_t{properties[3]} << 16 | uint64_t{properties[4]} << 24;
    options.ext_flags = LZMA_LZMA1EXT_ALLOW_EOPM;
    options.ext_size_low = static_cast<uint32_t>(unpacked_size);
    options.ext_size_high = static_cast<uint32_t>(unpacked_size >> 32);
    filters[0].id = LZMA_FILTER_LZMA1EXT;
  } else {
    if (properties.size() != 1 || properties[0] > 40) {
      return std::unexpected(codec_error("propiedades LZMA2 no válidas"));
    }
    dictionary = lzma2_dictionary_size(properties[0]);
    filters[0].id = LZMA_FILTER_LZMA2;
    state->lzma2 = true;
  }
  // No match reaches further back than the output, so a dictionary larger than the
  // output is never needed: a hostile header cannot make us allocate more than that.
  dictionary = std::min({dictionary, std::max<uint64_t>(unpacked_size, LZMA_DICT_SIZE_MIN),
                         kLzmaMaxDictionary});
  options.dict_size = static_cast<uint32_t>(std::max<uint64_t>(dictionary, LZMA_DICT_SIZE_MIN));
  filters[0].options = &options;
  const lzma_ret ret = lzma_raw_decoder(&state->stream, filters);
  if (ret != LZMA_OK) return std::unexpected(lzma_error(ret));
  state->remaining = unpacked_size;
  return std::unique_ptr<LzmaRawDecoder>(new LzmaRawDecoder(source, std::move(state)));
}

std::expected<size_t, platform::IoError> LzmaRawDecoder::read(std::span<uint8_t> out) {
  State& s = *state_;
  lzma_stream& z = s.stream;
  if (s.failure) return std::unexpected(*s.failure);
  const size_t want = static_cast<size_t>(std::min<uint64_t>(out.size(), s.remaining));
  if (want == 0) return 0;
  z.next_out = out.data();
  z.avail_out = want;
  while (z.avail_out == want && !s.failure) {
    if (auto filled = s.refill(source_); !filled) return std::unexpected(filled.error());
    const size_t before_in = z.avail_in;
    const lzma_ret ret = lzma_code(&z, LZMA_RUN);
    if (ret == LZMA_STREAM_END) {
      s.stream_ended = true;
      break;
    }
    if (ret != LZMA_OK) {
      s.failure = lzma_error(ret);
    } else if (s.source_ended && z.avail_out == want && z.avail_in == before_in) {
      s.failure = codec_error("datos LZMA truncados");
    }
  }
  const size_t produced = want - z.avail_out;
  if (produced == 0) {
    return std::unexpected(s.failure ? *s.failure : codec_error("datos LZMA truncados"));
  }
  s.remaining -= produced;
  return produced;
}

std::expected<InputEnd, platform::IoError> LzmaRawDecoder::end_of_input() {
  State& s = *state_;
  lzma_stream& z = s.stream;
  if (s.failure || s.remaining > 0) return InputEnd{false, z.avail_in};
  // One byte of room: the coder may finish its stream but must not produce anything more.
  uint8_t scratch[1];
  // An LZMA2 stream without its end mark ends where the source does, between two chunks:
  // there an end mark fed in its place is taken as one, while inside a chunk it is not.
  const uint8_t end_mark[1] = {0};
  bool end_mark_fed = false;
  while (!s.stream_ended) {
    if (auto filled = s.refill(source_); !filled) return std::unexpected(filled.error());
    if (z.avail_in == 0 && s.source_ended) {
      if (!s.lzma2 || end_mark_fed) return InputEnd{false, 0};
      end_mark_fed = true;
      z.next_in = end_mark;
      z.avail_in = 1;
    }
    z.next_out = scratch;
    z.avail_out = 1;
    const size_t before_in = z.avail_in;
    const lzma_ret ret = lzma_code(&z, LZMA_RUN);
    if (z.avail_out == 0) return InputEnd{false, z.avail_in};
    if (ret == LZMA_STREAM_END) {
      s.stream_ended = true;
    } else if (ret != LZMA_OK || (s.source_ended && z.avail_in == before_in)) {
      return InputEnd{false, end_mark_fed ? 0 : z.avail_in};
    }
  }
  return InputEnd{true, end_mark_fed ? 0 : z.avail_in};
}

}  // namespace morvek::codec
