// Raw LZMA2 and LZMA encoders over liblzma for 7z folders: LZMA2 single-threaded or
// multi-threaded as independent chunks joined into one stream, reporting as it encodes
// and stoppable between pieces of input, and a one-shot LZMA encoder for small data such
// as archive headers.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <expected>
#include <memory>
#include <span>
#include <vector>

#include "core/codec/stream_codec.h"
#include "platform/io_error.h"

namespace morvek::codec {

enum class LzmaMatchFinder { HashChain4, BinaryTree4 };

// Encoder settings; lc, lp and pb are the usual 3, 0, 2.
struct LzmaSettings {
  uint32_t dict_size = 8u << 20;
  uint32_t nice_len = 32;
  uint32_t depth = 0;  // 0: the library chooses
  bool fast_mode = false;
  LzmaMatchFinder match_finder = LzmaMatchFinder::BinaryTree4;

  friend bool operator==(const LzmaSettings&, const LzmaSettings&) = default;
};

// LZMA2 streams of independent chunks are cut at this many input bytes.
inline constexpr size_t kLzma2ChunkSize = size_t{32} << 20;

// An encoder hands its input to liblzma in pieces of at most this many bytes and looks at
// its stop flag between two pieces.
inline constexpr size_t kEncodePieceSize = size_t{64} << 10;
// An encoder's monitor hears from it after at most this many bytes encoded, or this long,
// whichever comes first, while the feeding thread is inside the encoder.
inline constexpr uint64_t kEncodeReportBytes = uint64_t{1} << 20;
inline constexpr std::chrono::milliseconds kEncodeReportInterval{50};

// Helper threads that several encoders share, so that those working at once stay within
// one thread count between them. Thread-safe; must outlive every encoder that uses it.
class ThreadBudget {
 public:
  explicit ThreadBudget(uint32_t spare) : spare_(spare) {}
  ThreadBudget(const ThreadBudget&) = delete;
  ThreadBudget& operator=(const ThreadBudget&) = delete;

  // Takes one thread when one is spare.
  bool try_take();
  // Gives back a thread taken, or one its owner no longer needs.
  void give_back() { spare_.fetch_add(1, std::memory_order_acq_rel); }

 private:
  std::atomic<int64_t> spare_;
};

// What an encoder reports to the thread that feeds it, and how that thread stops it.
struct EncodeControl {
  // Called on the feeding thread with the input bytes encoded so far (by every thread):
  // after every kEncodeReportBytes bytes or kEncodeReportInterval, also while it waits
  // for helper threads. A false answer stops the encoder: the write or finish under way and every
  // later one fail with the Interrupted error "cancelado", and helpers stop within one
  // piece. Empty: nothing is reported and only errors stop the encoder.
  std::function<bool(uint64_t encoded)> monitor;
  // When given, every helper thread is taken from it and given back when its chunk is
  // encoded; otherwise an encoder has threads - 1 helpers of its own.
  ThreadBudget* budget = nullptr;
};

// The 1-byte LZMA2 property for a dictionary size: the smallest code whose size holds it.
uint8_t lzma2_dictionary_property(uint32_t dict_size);

// Encodes a raw LZMA2 stream (with its end marker) into `out`.
//
// With `threads` of 0 or 1 it is one stream, encoded on the feeding thread as data
// arrives. With 2 or more the input is cut into chunks of kLzma2ChunkSize bytes, each a
// stream of its own that starts with a dictionary reset (every decoder accepts the
// joined stream; the bytes do not depend on which thread encoded a chunk). A chunk goes
// to a helper thread when one is free (at most threads - 1 run, see EncodeControl::budget)
// and is then collected whole first; otherwise the feeding thread encodes it as it
// arrives. So at most `threads` threads encode at once, and memory is about one encoder
// per thread plus the input of each chunk in a helper and the output of the chunks not
// yet written (at most `threads`). finish() writes the end marker and finishes `out`.
// `out` must outlive the encoder; call it from one thread. Destroying an unfinished
// encoder stops its helpers and waits for them.
class Lzma2Encoder final : public ByteWriter {
 public:
  static std::expected<std::unique_ptr<Lzma2Encoder>, platform::IoError> create(
      ByteWriter& out, const LzmaSettings& settings, uint32_t threads,
      EncodeControl control = {});
  ~Lzma2Encoder() override;

  std::expected<void, platform::IoError> write(std::span<const uint8_t> data) override;
  std::expected<void, platform::IoError> finish() override;

 private:
  struct State;
  explicit Lzma2Encoder(std::unique_ptr<State> state);

  std::unique_ptr<State> state_;
};

// One raw LZMA stream of `data` (with an end marker) and its 5 property bytes.
struct LzmaEncoded {
  std::vector<uint8_t> properties;
  std::vector<uint8_t> packed;
};
std::expected<LzmaEncoded, platform::IoError> encode_lzma(std::span<const uint8_t> data,
                                                          const LzmaSettings& settings);

}  // namespace morvek::codec
