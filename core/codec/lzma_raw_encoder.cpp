/*
 * Encodes raw LZMA2 with liblzma, either as one stream on the calling thread or, with several
 * threads, as a run of chunks of kLzma2ChunkSize input bytes, each a fresh LZMA2 stream. Each
 * chunk is written without its end marker, and one 0 closes the whole output. A chunk goes to a
 * std::async helper when the thread count and the optional ThreadBudget allow, and is encoded
 * inline otherwise. in_flight keeps the chunks in input order, and write_done_chunks writes them
 * only from its front. A monitor sees the bytes encoded and can stop everything; helpers notice
 * the shared stop flag between pieces.
 */
#include "core/codec/lzma_raw_encoder.h"

#include <lzma.h>

#include <algorithm>
#include <deque>
#include <future>
#include <utility>

#include "core/codec/lzma_raw.h"
#include "core/codec/xz_decoder.h"

namespace morvek::codec {
namespace {

constexpr size_t kOutputBufferSize = 64 * 1024;

platform::IoError lzma_error(lzma_ret ret) { return codec_error(xz_error_text(ret)); }

// Starts from liblzma preset 6, fixes lc/lp/pb at 3/0/2, takes the rest from `settings`, and
// raises the dictionary to liblzma's minimum.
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
  // Each round drains into the buffer and appends what was written, even on a failing round.
  // LZMA_FINISH rounds go on until LZMA_STREAM_END. LZMA_RUN stops once all input is taken and a
  // round left room in the buffer, since a full buffer may mean more output is pending.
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

}  // namespace

// Scans for the smallest property whose dictionary covers `dict_size`. For example, 1 MiB gives
// 16: property 15 stands for 786432 bytes and 16 for 1048576. A size above what property 39 covers
// gives 40.
uint8_t lzma2_dictionary_property(uint32_t dict_size) {
  for (uint8_t p = 0; p < 40; ++p) {
    if (lzma2_dictionary_size(p) >= dict_size) return p;
  }
  return 40;
}

// Takes one unit only while the count is positive. A failed compare_exchange_weak, spurious or
// not, reloads `spare`, so the loop retries or gives up at zero.
bool ThreadBudget::try_take() {
  int64_t spare = spare_.load(std::memory_order_acquire);
  while (spare > 0) {
    if (spare_.compare_exchange_weak(spare, spare - 1, std::memory_order_acq_rel)) return true;
  }
  return false;
}

namespace {

// A chunk's raw LZMA2 stream, end marker included.
using ChunkResult = std::expected<std::vector<uint8_t>, platform::IoError>;

platform::IoError stopped_error() {
  return platform::IoError::custom(platform::IoErrorKind::Interrupted, "cancelado");
}

// What the feeding thread and the helper threads of one encoder share.
struct Shared {
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> encoded{0};
  std::atomic<uint32_t> helpers{0};  // running
};

// Encodes `input` piece by piece with `stream` (LZMA_RUN), appending its output to `out`
// and counting what it consumed in `shared`; stops between pieces when told to.
std::expected<void, platform::IoError> encode_pieces(lzma_stream& stream,
                                                    std::span<const uint8_t> input,
                                                    std::vector<uint8_t>& out, Shared& shared) {
  // Slicing into kEncodePieceSize pieces means the stop flag and the progress count are checked
  // between slices.
  while (!input.empty()) {
    if (shared.stop.load(std::memory_order_relaxed)) return std::unexpected(stopped_error());
    const auto piece = input.first(std::min(input.size(), kEncodePieceSize));
    auto done = encode_into(stream, piece, LZMA_RUN, out);
    if (!done) return done;
    shared.encoded.fetch_add(piece.size(), std::memory_order_relaxed);
    input = input.subspan(piece.size());
  }
  return {};
}

// The body of a helper thread: one chunk, then its thread goes back where it came from.
ChunkResult encode_chunk(std::vector<uint8_t> input, lzma_options_lzma options,
                         std::shared_ptr<Shared> shared, ThreadBudget* budget) {
  // A fresh raw encoder per chunk makes its output a self-contained LZMA2 stream ending in an end
  // marker. The stream is freed whether encoding succeeds or fails.
  ChunkResult result = [&]() -> ChunkResult {
    lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    lzma_stream stream = LZMA_STREAM_INIT;
    const lzma_ret ret = lzma_raw_encoder(&stream, filters);
    if (ret != LZMA_OK) return std::unexpected(lzma_error(ret));
    std::vector<uint8_t> out;
    auto done = encode_pieces(stream, input, out, *shared);
    if (done) done = encode_into(stream, {}, LZMA_FINISH, out);
    lzma_end(&stream);
    if (!done) return std::unexpected(done.error());
    return out;
  }();
  input = {};  // the chunk's input is not needed while its output waits its turn
  // Counted down only after encoding, so start_chunk sees this helper as busy until it ends. The
  // budget unit taken in start_chunk is returned here.
  shared->helpers.fetch_sub(1, std::memory_order_acq_rel);
  if (budget) budget->give_back();
  return result;
}

bool is_ready(const std::future<ChunkResult>& future) {
  return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

}  // namespace

struct Lzma2Encoder::State {
  explicit State(ByteWriter& sink) : out(sink) {}

  // The monitor's turn: asked when `force` or when a piece has been encoded since it was
  // last asked. False once it has said no.
  bool ask_monitor(bool force);
  // Writes the chunks at the front that are done; with `wait`, waits for the oldest one
  // first, asking the monitor while it waits.
  std::expected<void, platform::IoError> write_done_chunks(bool wait);
  // Decides who encodes the chunk that starts now: a helper when one is free, else the
  // feeding thread.
  std::expected<void, platform::IoError> start_chunk();
  std::expected<void, platform::IoError> end_chunk();
  std::expected<void, platform::IoError> write(std::span<const uint8_t> data);
  std::expected<void, platform::IoError> finish();

  ByteWriter& out;
  lzma_options_lzma options{};
  uint32_t threads = 1;
  EncodeControl control;
  std::shared_ptr<Shared> shared = std::make_shared<Shared>();
  uint64_t reported = 0;  // encoded bytes at the last monitor call
  std::chrono::steady_clock::time_point reported_at = std::chrono::steady_clock::now();
  bool stopped = false;   // the monitor said no
  // The stream the feeding thread encodes: the whole input with one thread, else the
  // chunk it encodes itself.
  lzma_stream stream = LZMA_STREAM_INIT;
  std::vector<uint8_t> output;  // what that stream produced and is not yet written

  // Chunked: the current chunk and the chunks not yet written, in order.
  enum class Chunk { None, Helper, Inline };
  Chunk chunk = Chunk::None;
  size_t chunk_fill = 0;
  // Set when no earlier chunk was queued as the inline chunk began, so its output can be written
  // as it comes without breaking order.
  bool inline_direct = false;  // the inline chunk's output goes straight out
  std::vector<uint8_t> helper_input;
  // Holds helper tasks and, for inline chunks that had to queue, futures already holding their
  // result.
  std::deque<std::future<ChunkResult>> in_flight;

  // Setting stop first lets the helpers quit at their next piece. Clearing then destroys the
  // std::async futures, which block until their tasks end.
  ~State() {
    shared->stop.store(true);
    in_flight.clear();  // waits for the helpers, which stop within one piece
    lzma_end(&stream);
  }
};

Lzma2Encoder::Lzma2Encoder(std::unique_ptr<State> state) : state_(std::move(state)) {}

Lzma2Encoder::~Lzma2Encoder() = default;

std::expected<std::unique_ptr<Lzma2Encoder>, platform::IoError> Lzma2Encoder::create(
    ByteWriter& out, const LzmaSettings& settings, uint32_t threads, EncodeControl control) {
  auto state = std::make_unique<State>(out);
  state->options = encoder_options(settings);
  state->threads = std::max<uint32_t>(threads, 1);
  state->control = std::move(control);
  // With one thread, a single stream is set up once here. With more threads, start_chunk sets one
  // up for each inline chunk.
  if (state->threads == 1) {
    lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &state->options}, {LZMA_VLI_UNKNOWN, nullptr}};
    const lzma_ret ret = lzma_raw_encoder(&state->stream, filters);
    if (ret != LZMA_OK) return std::unexpected(lzma_error(ret));
  }
  return std::unique_ptr<Lzma2Encoder>(new Lzma2Encoder(std::move(state)));
}

namespace {

// Writes a chunk's stream without its end marker.
std::expected<void, platform::IoError> write_chunk(const ChunkResult& packed, ByteWriter& out) {
  if (!packed) return std::unexpected(packed.error());
  if (packed->empty() || packed->back() != 0) {
    return std::unexpected(codec_error("fragmento LZMA2 sin marca de fin"));
  }
  return out.write(std::span(*packed).first(packed->size() - 1));
}

}  // namespace

// Calls the monitor when forced, or once kEncodeReportBytes more bytes have been encoded, or once
// kEncodeReportInterval has passed since the last call; otherwise it answers yes without asking. A
// refusal latches `stopped` and raises the shared stop flag, so helpers end too and every later
// call answers no.
bool Lzma2Encoder::State::ask_monitor(bool force) {
  if (stopped) return false;
  if (!control.monitor) return true;
  const uint64_t encoded = shared->encoded.load(std::memory_order_relaxed);
  const auto now = std::chrono::steady_clock::now();
  if (!force && encoded - reported < kEncodeReportBytes && now - reported_at < kEncodeReportInterval) {
    return true;
  }
  reported = encoded;
  reported_at = now;
  if (control.monitor(encoded)) return true;
  stopped = true;
  shared->stop.store(true);
  return false;
}

// Only the front is written, keeping input order even when a later chunk finishes first. With
// `wait`, only the front chunk is waited for, with the monitor asked at each interval. After one
// write, `wait` drops and the loop stops at the next chunk that is not ready.
std::expected<void, platform::IoError> Lzma2Encoder::State::write_done_chunks(bool wait) {
  while (!in_flight.empty()) {
    std::future<ChunkResult>& oldest = in_flight.front();
    if (!is_ready(oldest)) {
      if (!wait) return {};
      while (oldest.wait_for(kEncodeReportInterval) != std::future_status::ready) {
        if (!ask_monitor(true)) {
          return std::unexpected(stopped_error());
        }
      }
    }
    const ChunkResult packed = oldest.get();
    in_flight.pop_front();
    if (auto written = write_chunk(packed, out); !written) return written;
    wait = false;
  }
  return {};
}

// While `threads` chunks wait unwritten, the oldest is waited for and written. A helper is used
// only while running helpers plus one stay below `threads`, which leaves the feeding thread its
// share: with 4 threads, at most 3 helpers. The budget is asked only after that test passes.
std::expected<void, platform::IoError> Lzma2Encoder::State::start_chunk() {
  if (auto written = write_done_chunks(false); !written) return written;
  // Chunks not yet written hold their output: at most `threads` of them.
  while (in_flight.size() >= threads) {
    if (auto written = write_done_chunks(true); !written) return written;
  }
  const bool helper = shared->helpers.load(std::memory_order_acquire) + 1 < threads &&
                      (!control.budget || control.budget->try_take());
  chunk_fill = 0;
  if (helper) {
    chunk = Chunk::Helper;
    helper_input.reserve(kLzma2ChunkSize);
    return {};
  }
  chunk = Chunk::Inline;
  inline_direct = in_flight.empty();
  output.clear();
  // Setting up the same lzma_stream again makes each inline chunk start a fresh LZMA2 stream.
  lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
  const lzma_ret ret = lzma_raw_encoder(&stream, filters);
  if (ret != LZMA_OK) return std::unexpected(lzma_error(ret));
  return {};
}

// A helper chunk is counted as running before its task starts, so the next start_chunk sees it,
// and its input moves into the task. An inline chunk is finished, which ends its stream. It is
// written directly when nothing was queued before it; otherwise it is wrapped in an already-set
// future and queued behind the helper chunks.
std::expected<void, platform::IoError> Lzma2Encoder::State::end_chunk() {
  const Chunk ended = std::exchange(chunk, Chunk::None);
  if (ended == Chunk::Helper) {
    shared->helpers.fetch_add(1, std::memory_order_acq_rel);
    in_flight.push_back(std::async(std::launch::async, encode_chunk,
                                     std::exchange(helper_input, {}), options, shared,
                                     control.budget));
    return {};
  }
  auto done = encode_into(stream, {}, LZMA_FINISH, output);
  if (!done) return done;
  if (inline_direct) return write_chunk(std::exchange(output, {}), out);
  std::promise<ChunkResult> ready;
  ready.set_value(std::exchange(output, {}));
  in_flight.push_back(ready.get_future());
  return {};
}

std::expected<void, platform::IoError> Lzma2Encoder::write(std::span<const uint8_t> data) {
  return state_->write(data);
}

std::expected<void, platform::IoError> Lzma2Encoder::finish() { return state_->finish(); }

// With one thread, each slice is encoded and whatever liblzma releases is written at once. With
// more threads, a slice never crosses a chunk boundary: `room` is what is left of the chunk,
// capped at kEncodePieceSize. Helper chunks only gather bytes here; inline chunks are encoded as
// they come.
std::expected<void, platform::IoError> Lzma2Encoder::State::write(std::span<const uint8_t> data) {
  while (!data.empty()) {
    if (stopped) return std::unexpected(stopped_error());
    if (threads == 1) {
      const auto piece = data.first(std::min(data.size(), kEncodePieceSize));
      output.clear();
      auto done = encode_pieces(stream, piece, output, *shared);
      if (!done) return done;
      if (!output.empty()) {
        if (auto written = out.write(output); !written) return written;
      }
      data = data.subspan(piece.size());
    } else {
      if (chunk == Chunk::None) {
        if (auto started = start_chunk(); !started) return started;
      }
      const size_t room = std::min(kLzma2ChunkSize - chunk_fill, kEncodePieceSize);
      const auto piece = data.first(std::min(data.size(), room));
      if (chunk == Chunk::Helper) {
        helper_input.insert(helper_input.end(), piece.begin(), piece.end());
      } else {
        // Direct output is written slice by slice. Queued inline output keeps growing until
        // end_chunk hands it to in_flight.
        if (inline_direct) output.clear();
        auto done = encode_pieces(stream, piece, output, *shared);
        if (!done) return done;
        if (inline_direct && !output.empty()) {
          if (auto written = out.write(output); !written) return written;
          output.clear();
        }
      }
      chunk_fill += piece.size();
      data = data.subspan(piece.size());
      // A full chunk ends here; a partial last chunk is ended by finish.
      if (chunk_fill == kLzma2ChunkSize) {
        if (auto ended = end_chunk(); !ended) return ended;
      }
    }
    if (!ask_monitor(false)) {
      return std::unexpected(stopped_error());
    }
  }
  return {};
}

// With one thread, finishing the single stream writes its own end marker. With more threads, the
// partial chunk is ended, every queued chunk is written in order, and the monitor gets a forced
// last say. A single 0 then replaces the end markers write_chunk stripped, so an encoder given no
// input writes just that byte.
std::expected<void, platform::IoError> Lzma2Encoder::State::finish() {
  if (stopped) return std::unexpected(stopped_error());
  if (threads == 1) {
    output.clear();
    auto done = encode_into(stream, {}, LZMA_FINISH, output);
    if (!done) return done;
    auto written = out.write(output);
    if (!written) return written;
    return out.finish();
  }
  if (chunk != Chunk::None) {
    if (auto ended = end_chunk(); !ended) return ended;
  }
  while (!in_flight.empty()) {
    if (auto written = write_done_chunks(true); !written) return written;
  }
  if (!ask_monitor(true)) {
    return std::unexpected(stopped_error());
  }
  static constexpr uint8_t kEndMarker[] = {0};
  auto written = out.write(kEndMarker);
  if (!written) return written;
  return out.finish();
}

// One-shot LZMA1. The 5 properties bytes (lc/lp/pb and dictionary size) come from
// lzma_properties_encode, and all of `data` is encoded in one LZMA_FINISH run. The stream is freed
// before the result is checked.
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
