// Raw Deflate decoding (no zlib or gzip wrapper) over zlib, driven piece by piece.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>

namespace morvek::codec {

// A streaming raw Inflate decoder. Move-only; one thread at a time.
class InflateDecoder {
 public:
  static std::expected<InflateDecoder, std::string> create();

  InflateDecoder(InflateDecoder&&) noexcept;
  InflateDecoder& operator=(InflateDecoder&&) noexcept;
  ~InflateDecoder();

  struct Step {
    size_t consumed = 0;  // bytes taken from the input
    size_t produced = 0;  // bytes written to the output
  };

  // Decodes from `input` into `output` as far as either allows. Fails on data that is not
  // valid Deflate (zlib's text). After the final block, finished() is true and further
  // calls consume and produce nothing.
  std::expected<Step, std::string> decode(std::span<const uint8_t> input,
                                          std::span<uint8_t> output);

  bool finished() const { return finished_; }

 private:
  struct State;
  explicit InflateDecoder(std::unique_ptr<State> state);

  std::unique_ptr<State> state_;
  bool finished_ = false;
};

}  // namespace morvek::codec
