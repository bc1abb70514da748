// Raw LZMA2 and LZMA encoders over liblzma for 7z folders: LZMA2 single-threaded or
// multi-threaded as independent chunks joined into one stream, and a one-shot LZMA
// encoder for small data such as archive headers.
#pragma once

#include <cstdint>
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

// The 1-byte LZMA2 property for a dictionary size: the smallest code whose size holds it.
uint8_t lzma2_dictionary_property(uint32_t dict_size);

// Encodes a raw LZMA2 stream (with its end marker) into `out`. With `threads` of 2 or more
// the input is cut into chunks of kLzma2ChunkSize bytes, up to `threads` of which are
// compressed at once, each on a thread of its own, and joined in order into one stream
// (each chunk starts with a dictionary reset, which every decoder accepts); memory is
// about threads x (chunk + its encoder). finish() writes the end marker and finishes
// `out`. `out` must outlive the encoder; call it from one thread.
class Lzma2Encoder final : public ByteWriter {
 public:
  static std::expected<std::unique_ptr<Lzma2Encoder>, platform::IoError> create(
      ByteWriter& out, const LzmaSettings& settings, uint32_t threads);
  ~Lzma2Encoder() override;

  std::expected<void, platform::IoError> write(std::span<const uint8_t> data) override;
  std::expected<void, platform::IoError> finish() override;

 private:
  struct State;
  Lzma2Encoder(ByteWriter& out, std::unique_ptr<State> state);

  ByteWriter& out_;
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
