#include "core/codec/gzip_decoder.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <memory>

namespace morvek::codec {
namespace {

constexpr size_t kInputBufferSize = 32 * 1024;
constexpr int kGzipOnlyWindowBits = 15 + 16;

// Whole-member decoding: a member whose compressed bytes and contents both fit these
// sizes is decoded in one call, which is about twice as fast as streaming. The parallel
// writer's members hold 8 MiB each, so they fit.
constexpr size_t kWholeMemberOutput = 10u << 20;
constexpr size_t kWholeMemberInput = 10u << 20;
// Deflate makes at most 258 bytes from two bits: no input expands by more than this.
constexpr size_t kMaxDeflateRatio = 1032;
// The input window starts at most this large and doubles as it fills, up to its limit.
constexpr size_t kFirstBufferSize = 64u << 10;

constexpr uint8_t kFlagHeaderCrc = 0x02;
constexpr uint8_t kFlagsReserved = 0xE0;

uint32_t little_endian_32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

}  // namespace

struct GzipDecoder::State {
  z_stream stream{};
  gz_header header{};
  bool initialised = false;
  bool zlib_used = false;  // zlib has decoded part of a member since it was set up

  // The input bytes read from the source and not yet decoded: window[pos, end), in a
  // buffer of window_capacity that grows up to window_limit. Neither this buffer nor
  // `member` is initialised: only what the source or the decoder wrote is ever read.
  std::unique_ptr<uint8_t[]> window;
  size_t window_capacity = 0;
  size_t window_limit = 0;
  size_t pos = 0;
  size_t end = 0;
  bool source_ended = false;

  // Whole-member decoding, until a member does not fit (or fails: zlib then decodes it
  // from its start and gives its own result). Its output waits in `member` [served, made).
  libdeflate_decompressor* whole = nullptr;
  std::unique_ptr<uint8_t[]> member;
  size_t member_capacity = 0;
  size_t served = 0;
  size_t made = 0;
  size_t largest_member_input = 0;  // of the members decoded whole so far

  bool between_members = false;  // a member has ended; another may follow
  bool any_member = false;       // at least one member has ended
  bool finished = false;
  uint32_t last_member_size = 0;
  std::atomic<uint32_t> first_mtime{0};
  bool first_mtime_known = false;

  ~State() {
    if (initialised) inflateEnd(&stream);
    if (whole) libdeflate_free_decompressor(whole);
  }

  // Makes room for `bytes` input bytes in the window, keeping those it holds.
  void grow_window(size_t bytes) {
    if (bytes <= window_capacity) return;
    size_t capacity = std::max(window_capacity, std::min(kFirstBufferSize, window_limit));
    while (capacity < bytes) capacity = std::min(capacity * 2, window_limit);
    auto grown = std::make_unique_for_overwrite<uint8_t[]>(capacity);
    if (end > 0) std::memcpy(grown.get(), window.get(), end);
    window = std::move(grown);
    window_capacity = capacity;
  }

  // Makes room for a member's `bytes` of contents; what `member` held is no longer needed.
  void grow_member(size_t bytes) {
    if (bytes <= member_capacity) return;
    member = std::make_unique_for_overwrite<uint8_t[]>(bytes);
    member_capacity = bytes;
  }

  void note_first_mtime(uint32_t mtime) {
    if (first_mtime_known) return;
    first_mtime_known = true;
    first_mtime.store(mtime, std::memory_order_release);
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
  // Without the whole-member decoder everything streams through zlib.
  state->whole = libdeflate_alloc_decompressor();
  state->window_limit = state->whole ? kWholeMemberInput : kInputBufferSize;
  return std::unique_ptr<GzipDecoder>(new GzipDecoder(source, std::move(state)));
}

uint32_t GzipDecoder::first_member_mtime() const {
  return state_->first_mtime.load(std::memory_order_acquire);
}

uint32_t GzipDecoder::last_member_size() const { return state_->last_member_size; }

std::expected<void, platform::IoError> GzipDecoder::read_padding() {
  State& s = *state_;
  for (;;) {
    while (s.pos < s.end && s.window[s.pos] == 0) ++s.pos;
    if (s.pos < s.end) return std::unexpected(codec_error("datos gzip dañados: datos tras los ceros del final"));
    if (s.source_ended) return {};
    if (auto filled = refill(std::min(kInputBufferSize, s.window_limit)); !filled) {
      return std::unexpected(filled.error());
    }
  }
}

std::expected<void, platform::IoError> GzipDecoder::refill(size_t wanted) {
  State& s = *state_;
  if (s.end - s.pos >= wanted || s.source_ended) return {};
  // What is left moves to the front; it is less than one member, so little is moved.
  if (s.pos > 0) {
    std::memmove(s.window.get(), s.window.get() + s.pos, s.end - s.pos);
    s.end -= s.pos;
    s.pos = 0;
  }
  // Only what is wanted is read, so that the archive's read position (which progress
  // follows) stays close to what has been decoded.
  wanted = std::min(wanted, s.window_limit);
  while (s.end < wanted) {
    // The window grows as it fills, so that a small file needs a small one.
    s.grow_window(std::min(wanted, s.end + 1));
    auto got = source_.read(std::span(s.window.get() + s.end, std::min(wanted, s.window_capacity) - s.end));
    if (!got) return std::unexpected(got.error());
    if (*got == 0) {
      s.source_ended = true;
      break;
    }
    s.end += *got;
  }
  return {};
}

// Decodes the member that starts at the window's position in one call. False when it
// cannot be done so (then it is left to zlib, from its start, and so are all after it).
std::expected<bool, platform::IoError> GzipDecoder::decode_whole_member() {
  State& s = *state_;
  // The header CRC is checked by zlib only, so such members stream.
  constexpr size_t kHeaderSize = 10;
  auto whole_member_fits = [&] {
    const uint8_t* p = s.window.get() + s.pos;
    return s.end - s.pos >= kHeaderSize && p[0] == 0x1F && p[1] == 0x8B && p[2] == 8 &&
           (p[3] & (kFlagHeaderCrc | kFlagsReserved)) == 0;
  };
  // Read enough for a member as large as the largest so far, and some more: a member cut
  // short by the window's end would be decoded twice.
  const size_t largest = s.largest_member_input;
  const size_t ahead =
      largest == 0 ? kWholeMemberInput : std::min(kWholeMemberInput, largest + largest / 8 + 64 * 1024);
  if (auto filled = refill(ahead); !filled) return std::unexpected(filled.error());
  for (bool retried = false;; retried = true) {
    if (!whole_member_fits()) break;
    // When the rest of the file is all in the window, its last four bytes are the size of
    // its last member's contents (modulo 2^32): for a file of one member, this member's;
    // and no member's contents exceed what deflate can expand its input to. Room for the
    // lesser is tried first, and all the room there is when it is too little.
    size_t room = kWholeMemberOutput;
    if (s.source_ended && s.end - s.pos >= kHeaderSize + 8) {
      const size_t stated = little_endian_32(s.window.get() + s.end - 4);
      const size_t most = (s.end - s.pos) * kMaxDeflateRatio;
      room = std::clamp<size_t>(std::min(stated, most), 1, kWholeMemberOutput);
    }
    size_t used = 0;
    size_t produced = 0;
    libdeflate_result result;
    for (;;) {
      s.grow_member(room);
      result = libdeflate_gzip_decompress_ex(s.whole, s.window.get() + s.pos, s.end - s.pos,
                                             s.member.get(), room, &used, &produced);
      if (result != LIBDEFLATE_INSUFFICIENT_SPACE || room == kWholeMemberOutput) break;
      room = kWholeMemberOutput;
    }
    if (result == LIBDEFLATE_SUCCESS) {
      s.note_first_mtime(little_endian_32(s.window.get() + s.pos + 4));
      s.pos += used;
      s.largest_member_input = std::max(used, s.largest_member_input);
      s.last_member_size = static_cast<uint32_t>(produced);
      s.served = 0;
      s.made = produced;
      return true;
    }
    // Perhaps only cut short by the window: once more with all of it filled.
    if (retried || result == LIBDEFLATE_INSUFFICIENT_SPACE || s.source_ended ||
        s.end - s.pos >= kWholeMemberInput) {
      break;
    }
    if (auto filled = refill(kWholeMemberInput); !filled) return std::unexpected(filled.error());
  }
  libdeflate_free_decompressor(s.whole);
  s.whole = nullptr;
  return false;
}

std::expected<size_t, platform::IoError> GzipDecoder::read(std::span<uint8_t> out) {
  State& s = *state_;
  if (out.empty()) return 0;
  for (;;) {
    if (s.served < s.made) {
      const size_t n = std::min(out.size(), s.made - s.served);
      std::memcpy(out.data(), s.member.get() + s.served, n);
      s.served += n;
      return n;
    }
    if (s.finished) return 0;
    if (!s.whole) return read_streaming(out);
    // A member boundary: the end of the file, or the next member.
    if (auto filled = refill(1); !filled) return std::unexpected(filled.error());
    if (s.pos == s.end) {
      if (!s.any_member) return std::unexpected(codec_error("flujo gzip truncado"));
      s.finished = true;
      return 0;
    }
    if (s.any_member && s.window[s.pos] == 0) {
      if (auto padding = read_padding(); !padding) return std::unexpected(padding.error());
      s.finished = true;
      return 0;
    }
    auto whole = decode_whole_member();
    if (!whole) return std::unexpected(whole.error());
    if (*whole) {
      s.any_member = true;
    } else {
      // zlib starts afresh on this member, as on every member after one it finished.
      s.between_members = s.any_member;
    }
  }
}

std::expected<size_t, platform::IoError> GzipDecoder::read_streaming(std::span<uint8_t> out) {
  State& s = *state_;
  z_stream& z = s.stream;
  const size_t want = std::min<size_t>(out.size(), std::numeric_limits<uInt>::max());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(want);
  while (z.avail_out == want) {
    if (s.pos == s.end && !s.source_ended) {
      if (auto filled = refill(std::min(kInputBufferSize, s.window_limit)); !filled) {
        return std::unexpected(filled.error());
      }
    }
    if (s.between_members) {
      if (s.pos == s.end && s.source_ended) {
        s.finished = true;
        break;
      }
      if (s.pos == s.end) continue;
      if (s.window[s.pos] == 0) {
        if (auto padding = read_padding(); !padding) return std::unexpected(padding.error());
        s.finished = true;
        break;
      }
      inflateReset(&z);
      s.between_members = false;
    }
    if (s.pos == s.end && s.source_ended) {
      return std::unexpected(codec_error("flujo gzip truncado"));
    }
    z.next_in = s.window.get() + s.pos;
    z.avail_in = static_cast<uInt>(std::min<size_t>(s.end - s.pos, std::numeric_limits<uInt>::max()));
    const uInt offered = z.avail_in;
    const int status = inflate(&z, Z_NO_FLUSH);
    s.pos += offered - z.avail_in;
    if (s.header.done == 1) s.note_first_mtime(static_cast<uint32_t>(s.header.time));
    if (status == Z_STREAM_END) {
      s.between_members = true;
      s.any_member = true;
      s.last_member_size = static_cast<uint32_t>(z.total_out);
    } else if (status == Z_NEED_DICT || status == Z_DATA_ERROR || status == Z_MEM_ERROR ||
               status == Z_STREAM_ERROR) {
      return std::unexpected(
          codec_error(std::string("datos gzip dañados: ") + (z.msg ? z.msg : "error")));
    }
  }
  return want - z.avail_out;
}

}  // namespace morvek::codec
