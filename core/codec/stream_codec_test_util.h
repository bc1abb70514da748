// Helpers for the tests of the codecs and of what is built on them.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <expected>
#include <optional>
#include <utility>
#include <filesystem>
#include <cstdlib>
#include <sys/wait.h>

#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/codec/stream_codec.h"
#include "tests/support/temp_folder.h"

namespace morvek::testing {

// `size` bytes of reproducible text-like data that compresses well but not trivially.
inline std::string compressible_bytes(size_t size, uint32_t seed = 7) {
  static constexpr std::string_view kWords[] = {
      "archivo ", "carpeta ", "datos ", "comprimir ", "bloque ", "miembro ", "flujo ",
      "cabecera\n", "0123456789 ", "tar ", "lzma ", "bzip2 ", "gzip ", "zstd\n"};
  std::mt19937 generator(seed);
  std::string out;
  out.reserve(size + 16);
  while (out.size() < size) {
    out += kWords[generator() % std::size(kWords)];
    if (generator() % 7 == 0) out += std::to_string(generator() % 100000);
  }
  out.resize(size);
  return out;
}

inline std::span<const uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

inline std::string text_of(std::span<const uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Everything `Decoder` (a codec::ByteReader with a static create(ByteReader&)) decodes
// from `data`, or its first error.
template <typename Decoder>
std::expected<std::string, platform::IoError> decode_with(std::span<const uint8_t> data) {
  codec::MemoryReader source(data);
  auto decoder = Decoder::create(source);
  if (!decoder) return std::unexpected(decoder.error());
  auto all = codec::read_all(**decoder);
  if (!all) return std::unexpected(all.error());
  return text_of(*all);
}

// Everything `reader` gives in reads of `piece` bytes up to its end or its first failure,
// and that failure.
inline std::pair<std::string, std::optional<platform::IoError>> read_until_failure(
    codec::ByteReader& reader, size_t piece = 64 * 1024) {
  std::string got;
  std::vector<uint8_t> buffer(piece);
  for (;;) {
    auto n = reader.read(buffer);
    if (!n) return {got, n.error()};
    if (*n == 0) return {got, std::nullopt};
    got += text_of(std::span(buffer).first(*n));
  }
}

// Hands out `data` in reads of at most `piece` bytes, then fails with `failure` when one
// is given (else ends). Counts the bytes handed out and the reads after the failure; both
// counts may be read from another thread.
class ScriptedSource final : public codec::ByteReader {
 public:
  ScriptedSource(std::string data, size_t piece, std::optional<platform::IoError> failure = {})
      : data_(std::move(data)), piece_(piece), failure_(std::move(failure)) {}

  std::expected<size_t, platform::IoError> read(std::span<uint8_t> out) override {
    if (failed_) ++reads_after_failure_;
    const size_t n = std::min({out.size(), piece_, data_.size() - given_});
    if (n == 0 && failure_ && !out.empty()) {
      failed_ = true;
      return std::unexpected(*failure_);
    }
    std::copy_n(data_.data() + given_, n, out.data());
    given_ += n;
    return n;
  }

  size_t given() const { return given_; }
  int reads_after_failure() const { return reads_after_failure_; }

 private:
  std::string data_;
  size_t piece_;
  std::optional<platform::IoError> failure_;
  std::atomic<size_t> given_ = 0;
  std::atomic<bool> failed_ = false;
  std::atomic<int> reads_after_failure_ = 0;
};

// Runs a shell command line (the tests build it from paths inside their own temporary
// folder) and gives its exit status; -1 when it could not run.
inline int run_tool(const std::string& command) {
  const int status = std::system(("(" + command + ") >/dev/null 2>&1").c_str());
  if (status == -1 || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// Single quotes for a shell word.
inline std::string quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

// `data` compressed by a tool: written to folder/"theirs", then `command` is run with that
// path appended; the tool's output is read from folder/"theirs" + `suffix`.
inline std::string compressed_by_tool(const std::filesystem::path& folder, std::string_view data,
                                      const std::string& command, const std::string& suffix) {
  const std::filesystem::path input = folder / "theirs";
  write_file(input, data);
  if (run_tool(command + " " + quoted(input)) != 0) return {};
  return read_file(folder / ("theirs" + suffix));
}

}  // namespace morvek::testing
