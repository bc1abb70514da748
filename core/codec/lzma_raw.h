// Raw LZMA and LZMA2 streams (no xz or .lzma wrapper) as 7z folders hold them: the
// decoder for both, over liblzma. The encoders are in lzma_raw_encoder.h.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>

#include "core/codec/stream_codec.h"
#include "platform/io_error.h"

namespace morvek::codec {

// The largest dictionary a decoder allocates, whatever the stream announces; the
// dictionary is further cut to the stream's unpacked size (a match can never reach
// further back than what was produced).
inline constexpr uint64_t kLzmaMaxDictionary = uint64_t{1536} << 20;

enum class LzmaKind { Lzma, Lzma2 };

// The dictionary size an LZMA2 property byte (0 to 40) stands for.
uint32_t lzma2_dictionary_size(uint8_t property);

// Decodes one raw LZMA stream (`properties`: the 5 bytes lc/lp/pb and dictionary size) or
// LZMA2 stream (`properties`: the 1-byte dictionary code) that unpacks to `unpacked_size`
// bytes. It stops after that many bytes; the source ending before is an error ("datos
// LZMA truncados"), as are damaged data and malformed properties (create fails). Every
// byte decoded before a failure is handed out before the failure, whatever the sizes of
// the reads. `source` must outlive the decoder. Not thread-safe.
//
// end_of_input: LZMA ends when its range coder is in its final state, after its end mark
// when the stream has one; LZMA2 ends with its end mark (control byte 0), or with the end
// of the source right after a whole chunk when the stream leaves the mark out.
class LzmaRawDecoder final : public StreamDecoder {
 public:
  static std::expected<std::unique_ptr<LzmaRawDecoder>, platform::IoError> create(
      ByteReader& source, LzmaKind kind, std::span<const uint8_t> properties,
      uint64_t unpacked_size);
  ~LzmaRawDecoder() override;

  std::expected<size_t, platform::IoError> read(std::span<uint8_t> out) override;
  std::expected<InputEnd, platform::IoError> end_of_input() override;

 private:
  struct State;
  LzmaRawDecoder(ByteReader& source, std::unique_ptr<State> state);

  ByteReader& source_;
  std::unique_ptr<State> state_;
};

}  // namespace morvek::codec
