// XZ streams written with liblzma's multi-threaded block encoder.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>

#include "core/codec/stream_codec.h"
#include "platform/io_error.h"

namespace morvek::codec {

enum class XzMatchFinder { HashChain4, BinaryTree4 };

// Every setting of the LZMA2 filter and the block writer. Literal context bits 3, literal
// position bits 0, position bits 2 and the CRC-64 check are fixed.
struct XzSettings {
  uint32_t preset = 6;  // the published preset the other values start from
  uint32_t dict_size = 8u << 20;
  uint32_t nice_len = 64;
  uint32_t depth = 0;  // 0: the library chooses
  bool fast_mode = false;
  XzMatchFinder match_finder = XzMatchFinder::BinaryTree4;
  uint32_t threads = 1;
  uint64_t block_size = 32u << 20;

  friend bool operator==(const XzSettings&, const XzSettings&) = default;
};

// One XZ stream written to `out`. The input is cut into blocks of `block_size` bytes that
// the library's own threads compress, so the bytes written depend on the data and the
// settings but never on `threads`. finish() writes the index and footer, then finishes
// `out`. `out` must outlive the encoder; call it from one thread.
//
// The threads take up to a block each before write() has to wait for one of them, so the
// encoder can hold several blocks of input that it has not compressed yet (its backlog),
// and finish() waits for all of it; meanwhile both ask the poll (BackgroundWriter).
// Dropping the encoder stops its threads within a few milliseconds.
class XzEncoder final : public BackgroundWriter {
 public:
  static std::expected<std::unique_ptr<XzEncoder>, platform::IoError> create(
      ByteWriter& out, const XzSettings& settings);
  ~XzEncoder() override;

  std::expected<void, platform::IoError> write(std::span<const uint8_t> data) override;
  std::expected<void, platform::IoError> finish() override;

  uint64_t backlog() const override;

 private:
  struct State;
  XzEncoder(ByteWriter& out, std::unique_ptr<State> state);
  std::expected<void, platform::IoError> run(std::span<const uint8_t> data, bool end);

  ByteWriter& out_;
  std::unique_ptr<State> state_;
};

}  // namespace morvek::codec
