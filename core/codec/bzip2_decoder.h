// bzip2 decoding over libbz2 that reads every stream of a file, one after the other.
#pragma once

#include <expected>
#include <memory>
#include <span>

#include "core/codec/stream_codec.h"
#include "platform/io_error.h"

namespace morvek::codec {

// Decodes a file of one or more concatenated bzip2 streams to the concatenation of their
// contents, reading `source` through its own 8 KiB buffer. `source` must outlive the
// decoder. Zero bytes that run from the end of a stream to the end of the file are padding
// (as tape writers leave). Errors: damaged data or a checksum mismatch, data after a
// stream that is neither another stream nor such padding, a file that ends inside a stream
// ("flujo bzip2 truncado"), and the errors of `source`. Not thread-safe.
//
// end_of_input: the stream being decoded ends with its end-of-stream mark and combined
// CRC; what follows the mark (padding, another stream) is `unused`.
class Bzip2Decoder final : public StreamDecoder {
 public:
  static std::expected<std::unique_ptr<Bzip2Decoder>, platform::IoError> create(
      ByteReader& source);
  ~Bzip2Decoder() override;

  std::expected<size_t, platform::IoError> read(std::span<uint8_t> out) override;
  std::expected<InputEnd, platform::IoError> end_of_input() override;

 private:
  struct State;
  Bzip2Decoder(ByteReader& source, std::unique_ptr<State> state);

  ByteReader& source_;
  std::unique_ptr<State> state_;
};

}  // namespace morvek::codec
