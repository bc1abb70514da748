// bzip2 streams written over libbz2.
#pragma once

#include <atomic>
#include <expected>
#include <memory>
#include <span>
#include <vector>

#include "core/codec/stream_codec.h"
#include "platform/io_error.h"

namespace morvek::codec {

// One bzip2 stream written to `out` as data arrives, through a 32 KiB output buffer, with
// blocks of 100,000 × `block_size_100k` bytes (1..9) and the library's default work
// factor. finish() ends the stream, then finishes `out`. `out` must outlive the encoder.
class Bzip2Encoder final : public ByteWriter {
 public:
  static std::expected<std::unique_ptr<Bzip2Encoder>, platform::IoError> create(
      ByteWriter& out, int block_size_100k);
  ~Bzip2Encoder() override;

  std::expected<void, platform::IoError> write(std::span<const uint8_t> data) override;
  std::expected<void, platform::IoError> finish() override;

 private:
  struct State;
  Bzip2Encoder(ByteWriter& out, std::unique_ptr<State> state);
  std::expected<void, platform::IoError> run(std::span<const uint8_t> data, bool end);

  ByteWriter& out_;
  std::unique_ptr<State> state_;
};

// A complete bzip2 stream of `data`, taken a MiB at a time: once `stop` is raised it ends
// before the next MiB with the Interrupted error "cancelado". Thread-safe (no shared state).
std::expected<std::vector<uint8_t>, platform::IoError> bzip2_stream(
    std::span<const uint8_t> data, int block_size_100k, const std::atomic<bool>* stop = nullptr);

// The most bytes a bzip2 stream of `size` bytes of data takes, at any block size (1% more
// than the data and 600 bytes, as libbz2 documents).
size_t bzip2_stream_bound(size_t size);

// As bzip2_stream, written into the start of `out`; answers the stream's length. A stream
// that does not fit ends with an error (never for `out` of bzip2_stream_bound bytes).
std::expected<size_t, platform::IoError> bzip2_stream_into(std::span<const uint8_t> data,
                                                           int block_size_100k,
                                                           std::span<uint8_t> out,
                                                           const std::atomic<bool>* stop = nullptr);

}  // namespace morvek::codec
