// The BCJ2 decoder (7z method 03 03 01 1B): x86 code whose CALL and JMP targets the
// encoder moved into two streams of their own, with a range-coded stream telling which
// E8/E9/Jcc opcodes were converted. Four inputs, one output.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>

#include "core/codec/stream_codec.h"
#include "platform/io_error.h"

namespace morvek::codec {

// Decodes `unpacked_size` bytes from the main, call, jump and range-coder streams. An
// input that ends early is an error ("datos BCJ2 truncados"). The sources must outlive
// the decoder. Not thread-safe.
//
// end_of_input: the stream ends when the range coder's code has come back to 0, the state
// the encoder's flush leaves; `unused` counts the bytes read ahead from all four inputs.
class Bcj2Decoder final : public StreamDecoder {
 public:
  static std::unique_ptr<Bcj2Decoder> create(ByteReader& main, ByteReader& call,
                                             ByteReader& jump, ByteReader& range_coder,
                                             uint64_t unpacked_size);
  ~Bcj2Decoder() override;

  std::expected<size_t, platform::IoError> read(std::span<uint8_t> out) override;
  std::expected<InputEnd, platform::IoError> end_of_input() override;

 private:
  struct State;
  explicit Bcj2Decoder(std::unique_ptr<State> state);

  std::unique_ptr<State> state_;
};

}  // namespace morvek::codec
