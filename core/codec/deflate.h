// Raw Deflate (no zlib or gzip wrapper) over zlib.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace morvek::codec {

// The length of `data` compressed as one finished raw Deflate stream at `level` (0..9),
// without keeping the output. Fails only when zlib does.
std::expected<uint64_t, std::string> deflate_raw_compressed_size(std::span<const uint8_t> data,
                                                                 int level);

// A streaming raw Deflate encoder. Move-only; one thread at a time. Errors are zlib's
// own texts.
class DeflateEncoder {
 public:
  // `level` 0..9 (0 stores in Deflate blocks).
  static std::expected<DeflateEncoder, std::string> create(int level);

  DeflateEncoder(DeflateEncoder&&) noexcept;
  DeflateEncoder& operator=(DeflateEncoder&&) noexcept;
  ~DeflateEncoder();

  // Compresses `input`, appending whatever output zlib releases to `out`.
  std::expected<void, std::string> update(std::span<const uint8_t> input,
                                          std::vector<uint8_t>& out);
  // Ends the stream, appending the rest of the output to `out`. The encoder is then spent.
  std::expected<void, std::string> finish(std::vector<uint8_t>& out);

 private:
  struct State;
  explicit DeflateEncoder(std::unique_ptr<State> state);
  std::expected<void, std::string> run(std::span<const uint8_t> input, bool finish,
                                       std::vector<uint8_t>& out);

  std::unique_ptr<State> state_;
};

}  // namespace morvek::codec
