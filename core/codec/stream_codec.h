// The byte streams that codecs read from and write to. A decoder is a ByteReader over
// another ByteReader; an encoder is a ByteWriter over another ByteWriter. Neither knows
// what container, if any, the bytes belong to.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "platform/io_error.h"

namespace morvek::codec {

// A source of bytes read in order. Not thread-safe: one reader, one thread at a time.
class ByteReader {
 public:
  virtual ~ByteReader() = default;
  // Up to out.size() bytes; 0 only at the end of the stream (or for an empty `out`).
  // A failure is final: later reads may fail again or give anything.
  virtual std::expected<size_t, platform::IoError> read(std::span<uint8_t> out) = 0;
};

// How a decoder's coded input ended, told once the decoder has handed out all the output
// its container declared. Whether that end is acceptable is the container's rule.
struct InputEnd {
  // The coded stream reached its end state there: its end mark, its range coder's final
  // state, its last block.
  bool ended = false;
  // Bytes the decoder took from its sources and left unused after that end (or, when it
  // did not end, that it still holds). What the sources hold unread is theirs to tell.
  uint64_t unused = 0;
};

// A decoder that can tell how its coded input ended. Not thread-safe.
class StreamDecoder : public ByteReader {
 public:
  // Asked after the last byte of the declared output was read: drives the coder to the end
  // of its coded stream, reading its sources as far as that end needs, and hands out
  // nothing more (output beyond the declared size means the stream did not end: `ended`
  // false). Errors: only a failed read of a source. Reads after it may give anything.
  virtual std::expected<InputEnd, platform::IoError> end_of_input() = 0;
};

// A sink of bytes. Not thread-safe.
class ByteWriter {
 public:
  virtual ~ByteWriter() = default;
  // Takes all of `data` or fails.
  virtual std::expected<void, platform::IoError> write(std::span<const uint8_t> data) = 0;
  // Ends the stream: an encoder writes its end and finishes the writer under it; a
  // buffered file flushes. Nothing may be written afterwards.
  virtual std::expected<void, platform::IoError> finish() = 0;
};

// A writer whose work runs on threads of its own, behind its writes: it holds input that it
// has not processed yet (its backlog), and a write or finish that has to wait for that work
// asks the poll, if one is set, every kPollInterval while it waits. A poll answering false
// ends that call with the Interrupted error "cancelado"; the writer is then unusable and
// dropping it stops its threads soon.
class BackgroundWriter : public ByteWriter {
 public:
  static constexpr uint32_t kPollIntervalMs = 50;
  using Poll = std::function<bool(uint64_t backlog)>;

  void set_poll(Poll poll) { poll_ = std::move(poll); }
  // The bytes written so far that the threads have not processed yet.
  virtual uint64_t backlog() const = 0;

 protected:
  // The poll's answer (go on when there is none), or the error a no means.
  std::expected<void, platform::IoError> ask_poll();

 private:
  Poll poll_;
};

// A ByteReader over bytes in memory (not owned).
class MemoryReader final : public ByteReader {
 public:
  explicit MemoryReader(std::span<const uint8_t> data) : data_(data) {}
  std::expected<size_t, platform::IoError> read(std::span<uint8_t> out) override;

 private:
  std::span<const uint8_t> data_;
};

// A ByteWriter that appends to a vector (not owned); finish does nothing.
class VectorWriter final : public ByteWriter {
 public:
  explicit VectorWriter(std::vector<uint8_t>& out) : out_(out) {}
  std::expected<void, platform::IoError> write(std::span<const uint8_t> data) override;
  std::expected<void, platform::IoError> finish() override { return {}; }

 private:
  std::vector<uint8_t>& out_;
};

// Reads `reader` to its end into a vector; for tests and small inputs.
std::expected<std::vector<uint8_t>, platform::IoError> read_all(ByteReader& reader);

// A codec's failure: kind Other, the text as given.
platform::IoError codec_error(std::string_view text);

// The bytes of a text, for writing it.
inline std::span<const uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

}  // namespace morvek::codec
