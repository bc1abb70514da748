/*
 * Presents a liblzma stream decoder as a ByteReader. Each read pulls coded bytes from the source
 * into a fixed 32 KiB buffer and runs lzma_code until some output exists or the stream ends. State
 * keeps the liblzma stream, the buffer and two end flags behind a pointer, and ends the stream
 * when destroyed. Either kind of decoder accepts concatenated streams.
 */
#include "core/codec/xz_decoder.h"

#include <lzma.h>

#include <algorithm>
#include <vector>

namespace morvek::codec {
namespace {

constexpr size_t kInputBufferSize = 32 * 1024;

}  // namespace

std::string xz_error_text(int code) {
  switch (code) {
    case LZMA_MEM_ERROR: return "sin memoria para el códec xz";
    case LZMA_MEMLIMIT_ERROR: return "el flujo xz necesita más memoria de la permitida";
    case LZMA_FORMAT_ERROR: return "no es un flujo xz";
    case LZMA_OPTIONS_ERROR: return "opciones xz no soportadas";
    case LZMA_DATA_ERROR: return "datos xz dañados";
    case LZMA_BUF_ERROR: return "flujo xz truncado";
    case LZMA_UNSUPPORTED_CHECK: return "comprobación xz no soportada";
    // Unknown codes still give a text, with the number appended, so any lzma_ret can be reported.
    default: return "error del códec xz (" + std::to_string(code) + ")";
  }
}

struct XzDecoder::State {
  lzma_stream stream = LZMA_STREAM_INIT;
  std::vector<uint8_t> input = std::vector<uint8_t>(kInputBufferSize);
  // Set once the source gives 0. After that the source is not read again, and every lzma_code call
  // passes LZMA_FINISH.
  bool source_ended = false;
  // Set on LZMA_STREAM_END; every later read gives 0.
  bool finished = false;
  ~State() { lzma_end(&stream); }
};

XzDecoder::XzDecoder(ByteReader& source, std::unique_ptr<State> state)
    : source_(source), state_(std::move(state)) {}

XzDecoder::~XzDecoder() = default;

std::expected<std::unique_ptr<XzDecoder>, platform::IoError> XzDecoder::create(
    ByteReader& source, unsigned threads) {
  auto state = std::make_unique<State>();
  lzma_ret ret = LZMA_OK;
  if (threads > 1) {
    lzma_mt options{};
    options.flags = LZMA_CONCATENATED;
    options.threads = threads;
    options.timeout = 0;
    // The threading limit is the lesser of 1 GiB and a quarter of physical memory: 16 GiB of RAM
    // gives 1 GiB, and 2 GiB gives 512 MiB.
    options.memlimit_threading = std::min(kXzDecoderMemoryLimit, lzma_physmem() / 4);
    options.memlimit_stop = kXzDecoderMemoryLimit;
    ret = lzma_stream_decoder_mt(&state->stream, &options);
  } else {
    ret = lzma_stream_decoder(&state->stream, kXzDecoderMemoryLimit, LZMA_CONCATENATED);
  }
  if (ret != LZMA_OK) return std::unexpected(codec_error(xz_error_text(ret)));
  return std::unique_ptr<XzDecoder>(new XzDecoder(source, std::move(state)));
}

std::expected<size_t, platform::IoError> XzDecoder::read(std::span<uint8_t> out) {
  State& s = *state_;
  lzma_stream& z = s.stream;
  if (s.finished || out.empty()) return 0;
  z.next_out = out.data();
  z.avail_out = out.size();
  // Loops until at least one byte is produced or the stream ends, because returning 0 would tell
  // callers the stream is over. The source is read again only after liblzma has used all the
  // previous input.
  while (z.avail_out == out.size() && !s.finished) {
    if (z.avail_in == 0 && !s.source_ended) {
      auto got = source_.read(s.input);
      if (!got) return std::unexpected(got.error());
      if (*got == 0) {
        s.source_ended = true;
      } else {
        z.next_in = s.input.data();
        z.avail_in = *got;
      }
    }
    // With concatenated streams only LZMA_FINISH tells the decoder that no stream follows.
    const lzma_ret ret = lzma_code(&z, s.source_ended ? LZMA_FINISH : LZMA_RUN);
    if (ret == LZMA_STREAM_END) {
      s.finished = true;
    } else if (ret != LZMA_OK) {
      return std::unexpected(codec_error(xz_error_text(ret)));
    }
  }
  // The count of bytes written into `out` during this call.
  return out.size() - z.avail_out;
}

}  // namespace morvek::codec
