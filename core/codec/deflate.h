// Raw Deflate (no zlib or gzip wrapper) over zlib.
#pragma once

#include <cstddef>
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

// A streaming raw Deflate encoder. The input is cut into blocks of kDeflateBlockSize bytes;
// every block but the last ends on a byte boundary (a sync flush) and is compressed with
// the last 32 KiB of the block before it as its dictionary, so the blocks of a long input
// are compressed on helper threads (at most one fewer than `threads`) and joined into
// one Deflate stream. The bytes produced depend only on the input and the level, never
// on the thread count or timing; an input of one block or less comes out exactly as a
// plain zlib stream. Helper threads start only when a second block begins and are joined
// by finish() or the destructor. Move-only; called from one thread at a time. Errors
// are zlib's own texts.
inline constexpr size_t kDeflateBlockSize = 1024 * 1024;

class DeflateEncoder {
 public:
  // `level` 0..9 (0 stores in Deflate blocks); `threads` 0 or 1 keeps all the work on the
  // calling thread.
  static std::expected<DeflateEncoder, std::string> create(int level, unsigned threads = 1);

  DeflateEncoder(DeflateEncoder&&) noexcept;
  DeflateEncoder& operator=(DeflateEncoder&&) noexcept;
  ~DeflateEncoder();

  // Takes `input`, appending whatever compressed output is ready, in order, to `out`.
  // Waits only while too many blocks are in flight.
  std::expected<void, std::string> update(std::span<const uint8_t> input,
                                          std::vector<uint8_t>& out);
  // Ends the stream, appending the rest of the output to `out`. The encoder is then spent.
  std::expected<void, std::string> finish(std::vector<uint8_t>& out);

 private:
  struct State;
  explicit DeflateEncoder(std::unique_ptr<State> state);

  std::unique_ptr<State> state_;
};

}  // namespace morvek::codec
