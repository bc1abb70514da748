/*
 * Decodes a Zstandard file frame by frame through libzstd's streaming decoder. fill() keeps unread
 * source bytes at the front of one input buffer. read() calls check_frame_header() at each frame
 * start, which refuses oversized windows before the library allocates one. read() then feeds the
 * buffer to ZSTD_decompressStream until it yields output. When a frame ends, the next read()
 * starts on a new header. A clean end of source is accepted only after at least one frame.
 */
#include "core/codec/zstd_decoder.h"

// The frame-header parser is part of the library's advanced interface.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <cstring>
#include <string>
#include <vector>

namespace morvek::codec {
namespace {

// 2^27 = 128 MiB lets the library accept every window up to our own, smaller bound.
constexpr int kWindowLogMax = 27;

std::string zstd_error_text(size_t code) {
  return std::string("datos zstd dañados: ") + ZSTD_getErrorName(code);
}

}  // namespace

struct ZstdDecoder::State {
  ZSTD_DCtx* context = nullptr;
  // Sized to the library's recommended input chunk; fill() appends into its free tail.
  std::vector<uint8_t> input = std::vector<uint8_t>(ZSTD_DStreamInSize());
  size_t pos = 0;  // next unread byte of `input`
  size_t end = 0;  // end of the bytes read into `input`
  bool source_ended = false;
  // Makes read() parse each frame's header before any of the frame is decompressed.
  bool at_frame_start = true;
  // Tells an empty source, which is an error, from a clean end after one or more frames.
  bool any_frame = false;
  ~State() { ZSTD_freeDCtx(context); }
};

ZstdDecoder::ZstdDecoder(ByteReader& source, std::unique_ptr<State> state)
    : source_(source), state_(std::move(state)) {}

ZstdDecoder::~ZstdDecoder() = default;

std::expected<std::unique_ptr<ZstdDecoder>, platform::IoError> ZstdDecoder::create(
    ByteReader& source) {
  auto state = std::make_unique<State>();
  state->context = ZSTD_createDCtx();
  // The library is also given a window cap, so a failure to set it refuses creation rather than
  // decoding without a limit.
  if (state->context == nullptr ||
      ZSTD_isError(ZSTD_DCtx_setParameter(state->context, ZSTD_d_windowLogMax, kWindowLogMax))) {
    return std::unexpected(codec_error("no se pudo iniciar el descompresor zstd"));
  }
  return std::unique_ptr<ZstdDecoder>(new ZstdDecoder(source, std::move(state)));
}

// Reads until at least `at_least` unread bytes are buffered or the source ends; true when
// they are there.
std::expected<bool, platform::IoError> ZstdDecoder::fill(size_t at_least) {
  State& s = *state_;
  if (s.end - s.pos >= at_least) return true;
  // Moves the unread bytes to the front before reading more: with pos 100 and end 130, the 30
  // bytes land at 0..30 and the reads append from 30.
  if (s.pos > 0) {
    std::memmove(s.input.data(), s.input.data() + s.pos, s.end - s.pos);
    s.end -= s.pos;
    s.pos = 0;
  }
  while (!s.source_ended && s.end < at_least) {
    auto got = source_.read(std::span(s.input).subspan(s.end));
    if (!got) return std::unexpected(got.error());
    // A read of 0 marks the end of the source; later fills stop asking it.
    if (*got == 0) s.source_ended = true;
    s.end += *got;
  }
  return s.end - s.pos >= at_least;
}

std::expected<void, platform::IoError> ZstdDecoder::check_frame_header() {
  State& s = *state_;
  // Starts from the smallest prefix that can hold a header. ZSTD_getFrameHeader returns 0 once the
  // header is parsed, or else how many bytes it needs, which becomes the next `need`.
  for (size_t need = ZSTD_FRAMEHEADERSIZE_PREFIX(ZSTD_f_zstd1);;) {
    auto enough = fill(need);
    if (!enough) return std::unexpected(enough.error());
    ZSTD_frameHeader header{};
    const size_t ret = ZSTD_getFrameHeader(&header, s.input.data() + s.pos, s.end - s.pos);
    if (ZSTD_isError(ret)) return std::unexpected(codec_error("no es un flujo zstd"));
    if (ret == 0) {
      // Only ordinary frames declare a window; skippable frames pass unchecked.
      if (header.frameType == ZSTD_frame && header.windowSize > kZstdMaxWindowSize) {
        return std::unexpected(codec_error("ventana zstd de " + std::to_string(header.windowSize) +
                                           " bytes: el máximo es " +
                                           std::to_string(kZstdMaxWindowSize)));
      }
      return {};
    }
    // Truncated when the source ended short, or when the library asks for no more than it already
    // had and so cannot progress.
    if (!*enough || ret <= need) return std::unexpected(codec_error("flujo zstd truncado"));
    need = ret;
  }
}

std::expected<size_t, platform::IoError> ZstdDecoder::read(std::span<uint8_t> out) {
  State& s = *state_;
  ZSTD_outBuffer output{out.data(), out.size(), 0};
  // Repeats because a call may consume input without producing output. Returning 0 therefore means
  // only a clean end of file, never a pause.
  while (output.pos == 0 && !out.empty()) {
    if (s.at_frame_start) {
      auto more = fill(1);
      if (!more) return std::unexpected(more.error());
      if (!*more) {
        if (!s.any_frame) return std::unexpected(codec_error("flujo zstd truncado"));
        return 0;
      }
      if (auto ok = check_frame_header(); !ok) return std::unexpected(ok.error());
      s.at_frame_start = false;
      s.any_frame = true;
    }
    if (s.pos == s.end) {
      auto more = fill(1);
      if (!more) return std::unexpected(more.error());
      if (!*more) return std::unexpected(codec_error("flujo zstd truncado"));
    }
    // The library reads up to `end`, starting at `pos`; its advanced position is saved back.
    ZSTD_inBuffer input{s.input.data(), s.end, s.pos};
    const size_t ret = ZSTD_decompressStream(s.context, &output, &input);
    s.pos = input.pos;
    if (ZSTD_isError(ret)) return std::unexpected(codec_error(zstd_error_text(ret)));
    // 0 means the frame is fully decoded and flushed, so the next pass parses the following
    // header.
    if (ret == 0) s.at_frame_start = true;
  }
  return output.pos;
}

}  // namespace morvek::codec
