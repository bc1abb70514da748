/*
 * Decodes files of concatenated bzip2 streams through libbz2. State holds the bz_stream, an 8 KiB
 * input buffer and flags that track the gap between streams. read refills input only once it is
 * all used, and at each stream end it restarts the library for the next stream, carrying pending
 * input over. Zero bytes after a stream are skipped as padding. end_of_input decodes into one byte
 * of room to learn whether the current stream's end mark arrives and what input is left after it.
 * create must init the state before either call is made.
 */
#include "core/codec/bzip2_decoder.h"

#include <bzlib.h>

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

namespace morvek::codec {
namespace {

constexpr size_t kInputBufferSize = 8 * 1024;

// Any status without its own text keeps its number in the message.
std::string bzip2_error_text(int status) {
  switch (status) {
    case BZ_DATA_ERROR: return "datos bzip2 dañados";
    case BZ_DATA_ERROR_MAGIC: return "no es un flujo bzip2";
    case BZ_MEM_ERROR: return "sin memoria para descomprimir bzip2";
    default: return "error del descompresor bzip2 (" + std::to_string(status) + ")";
  }
}

}  // namespace

struct Bzip2Decoder::State {
  bz_stream stream{};
  std::vector<char> input = std::vector<char>(kInputBufferSize);
  bool initialised = false;
  bool source_ended = false;
  bool between_streams = false;
  bool after_zeros = false;  // zero bytes have followed the last stream
  bool finished = false;

  bool init() {
    stream.bzalloc = nullptr;
    stream.bzfree = nullptr;
    stream.opaque = nullptr;
    // The zero arguments are verbosity and the small-memory flag. initialised makes the destructor
    // end only a state that was started.
    initialised = BZ2_bzDecompressInit(&stream, 0, 0) == BZ_OK;
    return initialised;
  }
  ~State() {
    if (initialised) BZ2_bzDecompressEnd(&stream);
  }

  // Reads more input once all of it is used, until the source ends.
  std::expected<void, platform::IoError> refill(ByteReader& source) {
    // Input is read only when the buffer is used up, so unconsumed bytes are never overwritten; a
    // read of 0 marks the source as ended.
    if (stream.avail_in > 0 || source_ended) return {};
    auto got = source.read(std::span(reinterpret_cast<uint8_t*>(input.data()), input.size()));
    if (!got) return std::unexpected(got.error());
    source_ended = *got == 0;
    stream.next_in = input.data();
    stream.avail_in = static_cast<unsigned>(*got);
    return {};
  }
};

Bzip2Decoder::Bzip2Decoder(ByteReader& source, std::unique_ptr<State> state)
    : source_(source), state_(std::move(state)) {}

Bzip2Decoder::~Bzip2Decoder() = default;

std::expected<std::unique_ptr<Bzip2Decoder>, platform::IoError> Bzip2Decoder::create(
    ByteReader& source) {
  auto state = std::make_unique<State>();
  if (!state->init()) return std::unexpected(codec_error("no se pudo iniciar el descompresor bzip2"));
  return std::unique_ptr<Bzip2Decoder>(new Bzip2Decoder(source, std::move(state)));
}

std::expected<size_t, platform::IoError> Bzip2Decoder::read(std::span<uint8_t> out) {
  State& s = *state_;
  bz_stream& z = s.stream;
  if (s.finished || out.empty()) return 0;
  // avail_out is unsigned, so a larger span gets at most UINT_MAX bytes per call.
  const size_t want = std::min<size_t>(out.size(), std::numeric_limits<unsigned>::max());
  z.next_out = reinterpret_cast<char*>(out.data());
  z.avail_out = static_cast<unsigned>(want);
  // The loop runs until at least one byte is produced, so a call can return fewer bytes than asked
  // for.
  while (z.avail_out == want) {
    if (auto filled = s.refill(source_); !filled) return std::unexpected(filled.error());
    if (s.between_streams) {
      if (z.avail_in == 0 && s.source_ended) {
        s.finished = true;
        break;
      }
      if (z.avail_in == 0) continue;
      // Zero bytes that run to the end of the file are padding, as bzip2 and python read
      // them.
      while (z.avail_in > 0 && *z.next_in == 0) {
        ++z.next_in;
        --z.avail_in;
        s.after_zeros = true;
      }
      if (z.avail_in == 0) continue;
      // after_zeros stays set across refills: a stream, then 512 zero bytes, then 'B' is refused
      // as not bzip2.
      if (s.after_zeros) return std::unexpected(codec_error(bzip2_error_text(BZ_DATA_ERROR_MAGIC)));
      // A new stream starts: the library needs a fresh state; keep the pending input.
      char* next_in = z.next_in;
      const unsigned avail_in = z.avail_in;
      const unsigned avail_out = z.avail_out;
      BZ2_bzDecompressEnd(&z);
      s.initialised = false;
      if (!s.init()) return std::unexpected(codec_error("no se pudo iniciar el descompresor bzip2"));
      z.next_in = next_in;
      z.avail_in = avail_in;
      z.next_out = reinterpret_cast<char*>(out.data()) + (want - avail_out);
      z.avail_out = avail_out;
      s.between_streams = false;
    }
    // Input is gone inside a stream. This includes an empty file, which fails here on the first
    // read.
    if (z.avail_in == 0 && s.source_ended) {
      return std::unexpected(codec_error("flujo bzip2 truncado"));
    }
    const int status = BZ2_bzDecompress(&z);
    if (status == BZ_STREAM_END) {
      // The loop goes on only if nothing was produced, such as after an empty stream; otherwise
      // the next call deals with the gap.
      s.between_streams = true;
    } else if (status != BZ_OK) {
      return std::unexpected(codec_error(bzip2_error_text(status)));
    }
  }
  return want - z.avail_out;
}

std::expected<InputEnd, platform::IoError> Bzip2Decoder::end_of_input() {
  State& s = *state_;
  bz_stream& z = s.stream;
  // One byte of room: the library may reach the end mark but must not produce more.
  char scratch[1];
  // Producing a byte into scratch means data is left before the mark, so the stream does not end
  // here. The answer is then false, with the bytes still buffered as the count.
  while (!s.between_streams && !s.finished) {
    if (auto filled = s.refill(source_); !filled) return std::unexpected(filled.error());
    // The source ended before the mark: not ended, and nothing unused.
    if (z.avail_in == 0 && s.source_ended) return InputEnd{false, 0};
    z.next_out = scratch;
    z.avail_out = 1;
    const int status = BZ2_bzDecompress(&z);
    if (z.avail_out == 0 || (status != BZ_OK && status != BZ_STREAM_END)) {
      return InputEnd{false, z.avail_in};
    }
    s.between_streams = status == BZ_STREAM_END;
  }
  return InputEnd{true, z.avail_in};
}

}  // namespace morvek::codec
