#include "core/codec/gzip_decoder.h"

#include <zlib.h>

#include <algorithm>
#include <limits>
#include <vector>

namespace morvek::codec {
namespace {

constexpr size_t kInputBufferSize = 32 * 1024;
constexpr int kGzipOnlyWindowBits = 15 + 16;

}  // namespace

struct GzipDecoder::State {
  z_stream stream{};
  gz_header header{};
  std::vector<uint8_t> input = std::vector<uint8_t>(kInputBufferSize);
  bool initialised = false;
  bool source_ended = false;
  bool between_members = false;  // a member has ended; another may follow
  bool finished = false;
  ~State() {
    if (initialised) inflateEnd(&stream);
  }
};

GzipDecoder::GzipDecoder(ByteReader& source, std::unique_ptr<State> state)
    : source_(source), state_(std::move(state)) {}

GzipDecoder::~GzipDecoder() = default;

std::expected<std::unique_ptr<GzipDecoder>, platform::IoError> GzipDecoder::create(
    ByteReader& source) {
  auto state = std::make_unique<State>();
  if (inflateInit2(&state->stream, kGzipOnlyWindowBits) != Z_OK) {
    return std::unexpected(codec_error("no se pudo iniciar el descompresor gzip"));
  }
  state->initialised = true;
  // Only the first member's header is kept: inflateReset forgets it for later members.
  if (inflateGetHeader(&state->stream, &state->header) != Z_OK) {
    return std::unexpected(codec_error("no se pudo leer la cabecera gzip"));
  }
  return std::unique_ptr<GzipDecoder>(new GzipDecoder(source, std::move(state)));
}

uint32_t GzipDecoder::first_member_mtime() const {
  return state_->header.done == 1 ? static_cast<uint32_t>(state_->header.time) : 0;
}

std::expected<size_t, platform::IoError> GzipDecoder::read(std::span<uint8_t> out) {
  State& s = *state_;
  z_stream& z = s.stream;
  if (s.finished || out.empty()) return 0;
  const size_t want = std::min<size_t>(out.size(), std::numeric_limits<uInt>::max());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(want);
  while (z.avail_out == want) {
    if (z.avail_in == 0 && !s.source_ended) {
      auto got = source_.read(s.input);
      if (!got) return std::unexpected(got.error());
      if (*got == 0) {
        s.source_ended = true;
      } else {
        z.next_in = s.input.data();
        z.avail_in = static_cast<uInt>(*got);
      }
    }
    if (s.between_members) {
      if (z.avail_in == 0 && s.source_ended) {
        s.finished = true;
        break;
      }
      if (z.avail_in == 0) continue;
      inflateReset(&z);
      s.between_members = false;
    }
    if (z.avail_in == 0 && s.source_ended) {
      return std::unexpected(codec_error("flujo gzip truncado"));
    }
    const int status = inflate(&z, Z_NO_FLUSH);
    if (status == Z_STREAM_END) {
      s.between_members = true;
    } else if (status == Z_NEED_DICT || status == Z_DATA_ERROR || status == Z_MEM_ERROR ||
               status == Z_STREAM_ERROR) {
      return std::unexpected(
          codec_error(std::string("datos gzip dañados: ") + (z.msg ? z.msg : "error")));
    }
  }
  return want - z.avail_out;
}

}  // namespace morvek::codec
