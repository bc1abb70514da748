// Helpers for the tests of the codecs and of what is built on them.
#pragma once

#include <cstdint>
#include <expected>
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
