// The folder a fuzz input is written to and extracted in, and the check that nothing a
// run writes lands outside the extraction folder or is a link. One per process, used from
// one thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <set>
#include <span>
#include <string_view>

namespace morvek::fuzz {

class FuzzSandbox {
 public:
  // The process's sandbox: a fresh folder under $TMPDIR (or /tmp), removed at exit. TMPDIR
  // then points inside it, so Morvek's private temporary folder (where joined volume sets
  // are cached) lives there too and starts empty.
  static FuzzSandbox& instance();

  // Starts a run: a fresh, empty input folder and extraction folder.
  void begin_run();

  // Writes `bytes` as the input file `name` (one plain component) and returns its path.
  std::filesystem::path write_input(std::string_view name, std::span<const uint8_t> bytes);

  // Where a run extracts to; it exists.
  const std::filesystem::path& output_folder() const { return output_; }

  // Ends the run: aborts, naming the path, when the sandbox holds a link anywhere or
  // anything outside the extraction folder other than the inputs and the private
  // temporary folder's volume cache; then removes the run and the cache.
  void end_run();

 private:
  FuzzSandbox();
  bool allowed(const std::filesystem::path& relative) const;

  std::filesystem::path root_;
  std::filesystem::path run_;
  std::filesystem::path input_;
  std::filesystem::path output_;
  std::filesystem::path temp_;
  std::set<std::filesystem::path> inputs_;
};

}  // namespace morvek::fuzz
