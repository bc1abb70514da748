/*
 * Writes gzip members in two ways. GzipEncoder streams one member through zlib's deflate into its
 * writer as data arrives. gzip_member_into and gzip_member compress a whole buffer at once with
 * libdeflate. create sets up the deflate stream with gzip wrapping and the caller's header; write
 * passes data through run without flushing, and finish runs it with Z_FINISH before finishing the
 * writer. State holds the z_stream, the header, the name bytes the header points to and the output
 * buffer, so all of them live as long as the encoder.
 */
#include "core/codec/gzip_encoder.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <array>

namespace morvek::codec {
namespace {

constexpr size_t kOutputBufferSize = 32 * 1024;
// zlib counts input in 32 bits.
constexpr size_t kMaxFeed = size_t{1} << 30;
constexpr int kOsUnknown = 255;
// 15 is the largest Deflate window; adding 16 makes zlib wrap the stream in a gzip header and
// trailer instead of a zlib one.
constexpr int kGzipWindowBits = 15 + 16;

}  // namespace

struct GzipEncoder::State {
  z_stream stream{};
  gz_header header{};
  std::string name;  // owns the bytes header.name points to
  std::array<uint8_t, kOutputBufferSize> buffer{};
  // This is set only after deflateInit2 succeeds, so the destructor calls deflateEnd only on a
  // stream that zlib set up, even when create fails partway.
  bool initialised = false;
  ~State() {
    if (initialised) deflateEnd(&stream);
  }
};

GzipEncoder::GzipEncoder(ByteWriter& out, std::unique_ptr<State> state)
    : out_(out), state_(std::move(state)) {}

GzipEncoder::~GzipEncoder() = default;

std::expected<std::unique_ptr<GzipEncoder>, platform::IoError> GzipEncoder::create(
    ByteWriter& out, int level, GzipHeader header) {
  // State is on the heap from the start because zlib's internal state points back at this z_stream
  // and keeps the header pointer, so neither may move once they are set up.
  auto state = std::make_unique<State>();
  if (deflateInit2(&state->stream, level, Z_DEFLATED, kGzipWindowBits, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    return std::unexpected(codec_error("no se pudo iniciar el compresor gzip"));
  }
  state->initialised = true;
  state->header.time = header.mtime;
  state->header.os = kOsUnknown;
  // Without a name, header.name stays null and zlib leaves FNAME unset.
  if (header.name) {
    state->name = *header.name;
    state->header.name = reinterpret_cast<Bytef*>(state->name.data());
  }
  // zlib keeps the pointer until the header is written; State owns both.
  if (deflateSetHeader(&state->stream, &state->header) != Z_OK) {
    return std::unexpected(codec_error("no se pudo preparar la cabecera gzip"));
  }
  return std::unique_ptr<GzipEncoder>(new GzipEncoder(out, std::move(state)));
}

std::expected<void, platform::IoError> GzipEncoder::write(std::span<const uint8_t> data) {
  return run(data, false);
}

// The trailer goes through run before out_.finish(), so the writer is finished only after the
// whole member has reached it; a failed run leaves the writer unfinished.
std::expected<void, platform::IoError> GzipEncoder::finish() {
  if (auto done = run({}, true); !done) return done;
  return out_.finish();
}

std::expected<void, platform::IoError> GzipEncoder::run(std::span<const uint8_t> data, bool end) {
  z_stream& z = state_->stream;
  for (;;) {
    // A new slice is set only after zlib has consumed the previous one, so no input is skipped or
    // fed twice.
    if (z.avail_in == 0 && !data.empty()) {
      const size_t feed = std::min(kMaxFeed, data.size());
      z.next_in = const_cast<Bytef*>(data.data());
      z.avail_in = static_cast<uInt>(feed);
      data = data.subspan(feed);
    }
    z.next_out = state_->buffer.data();
    z.avail_out = static_cast<uInt>(state_->buffer.size());
    // Z_FINISH is requested only once the last slice is in avail_in, because zlib must hold all
    // remaining input when it finishes.
    const int status = deflate(&z, end && data.empty() ? Z_FINISH : Z_NO_FLUSH);
    // Z_BUF_ERROR only means this call could make no progress, for example with no input and no
    // flush, so it is not treated as a failure.
    if (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR) {
      return std::unexpected(codec_error(z.msg ? z.msg : "error del compresor gzip"));
    }
    const size_t produced = state_->buffer.size() - z.avail_out;
    if (produced > 0) {
      if (auto w = out_.write(std::span(state_->buffer).first(produced)); !w) return w;
    }
    if (status == Z_STREAM_END) return {};
    // Without Z_FINISH zlib has taken all input once it leaves output space unused.
    if (!end && data.empty() && z.avail_in == 0 && z.avail_out != 0) return {};
  }
}

// A null compressor makes libdeflate give a bound that holds for every level.
size_t gzip_member_bound(size_t size) { return libdeflate_gzip_compress_bound(nullptr, size); }

// A whole buffer in memory: libdeflate compresses it faster than zlib and writes the same
// header bytes (no flags, no time, extra flags by level, system 255).
std::expected<size_t, platform::IoError> gzip_member_into(std::span<const uint8_t> data, int level,
                                                          std::span<uint8_t> out) {
  // The size is checked before anything is allocated or written, and libdeflate is then given only
  // `bound` bytes of room, so nothing past that is touched.
  const size_t bound = gzip_member_bound(data.size());
  if (out.size() < bound) return std::unexpected(codec_error("sin espacio para el miembro gzip"));
  std::unique_ptr<libdeflate_compressor, decltype(&libdeflate_free_compressor)> compressor(
      libdeflate_alloc_compressor(level), &libdeflate_free_compressor);
  if (!compressor) return std::unexpected(codec_error("no se pudo iniciar el compresor gzip"));
  const size_t size =
      libdeflate_gzip_compress(compressor.get(), data.data(), data.size(), out.data(), bound);
  if (size == 0) return std::unexpected(codec_error("error del compresor gzip"));
  return size;
}

std::expected<std::vector<uint8_t>, platform::IoError> gzip_member(std::span<const uint8_t> data,
                                                                   int level) {
  // Compressed into scratch space that is never zeroed, then kept at its exact size.
  const size_t bound = gzip_member_bound(data.size());
  // The bytes are left uninitialised; only the first *size bytes are copied out.
  const auto scratch = std::make_unique_for_overwrite<uint8_t[]>(bound);
  auto size = gzip_member_into(data, level, {scratch.get(), bound});
  if (!size) return std::unexpected(size.error());
  return std::vector<uint8_t>(scratch.get(), scratch.get() + *size);
}

}  // namespace morvek::codec
