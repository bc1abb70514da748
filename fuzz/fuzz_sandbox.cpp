/*
 * Keeps one temporary root per process that holds a run folder (inputs and extraction folder) and
 * a private temporary folder that TMPDIR is pointed at. A run goes begin_run, write_input,
 * end_run. end_run walks the whole root and aborts on any link or any path allowed() rejects, then
 * deletes the run folder and the volume caches. allowed() works lexically on root-relative paths
 * and accepts the inputs that write_input recorded.
 */
#include "fuzz/fuzz_sandbox.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <system_error>

namespace morvek::fuzz {
namespace {

[[noreturn]] void fail(const char* what, const std::filesystem::path& path) {
  std::fprintf(stderr, "sandbox: %s: %s\n", what, path.c_str());
  std::abort();
}

std::filesystem::path make_root() {
  const char* base = std::getenv("TMPDIR");
  // An unset or empty TMPDIR falls back to /tmp; mkdtemp replaces the Xs in the string itself.
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/morvek-fuzz-XXXXXX";
  if (!mkdtemp(pattern.data())) fail("cannot create the sandbox", pattern);
  return pattern;
}

void remove_tree(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);  // never follows a link
  if (ec) fail("cannot remove", path);
}

void make_folder(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) fail("cannot create", path);
}

// True when `path` is `prefix` or lies below it (both relative, lexically).
bool within(const std::filesystem::path& path, const std::filesystem::path& prefix) {
  auto p = path.begin();
  // Compares the prefix component by component: path run with prefix run/out runs out first and
  // fails, while run/out/a passes.
  for (auto q = prefix.begin(); q != prefix.end(); ++q, ++p) {
    if (p == path.end() || *p != *q) return false;
  }
  return true;
}

}  // namespace

FuzzSandbox& FuzzSandbox::instance() {
  // The object is heap-allocated and never destroyed, so the exit handler, which calls instance()
  // again, still reaches it.
  static FuzzSandbox* sandbox = [] {
    auto* made = new FuzzSandbox();
    std::atexit([] { remove_tree(FuzzSandbox::instance().root_); });
    return made;
  }();
  return *sandbox;
}

// run_, input_, output_ and temp_ are built from root_, so they rely on root_ being declared, and
// so initialized, first.
FuzzSandbox::FuzzSandbox()
    : root_(make_root()),
      run_(root_ / "run"),
      input_(run_ / "in"),
      output_(run_ / "out"),
      temp_(root_ / "tmp") {
  make_folder(temp_);
  // From here on, fs::temp_directory_path and any other TMPDIR lookup in this process land inside
  // temp_.
  setenv("TMPDIR", temp_.c_str(), 1);
}

void FuzzSandbox::begin_run() {
  remove_tree(run_);
  make_folder(input_);
  make_folder(output_);
  inputs_.clear();
}

std::filesystem::path FuzzSandbox::write_input(std::string_view name,
                                               std::span<const uint8_t> bytes) {
  const std::filesystem::path path = input_ / name;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) fail("cannot write the input", path);
  inputs_.insert(path.lexically_relative(root_));
  return path;
}

bool FuzzSandbox::allowed(const std::filesystem::path& relative) const {
  const std::filesystem::path run = run_.lexically_relative(root_);
  const std::filesystem::path in = input_.lexically_relative(root_);
  const std::filesystem::path temp = temp_.lexically_relative(root_);
  if (relative == run || relative == in || relative == temp) return true;
  if (inputs_.contains(relative)) return true;
  if (within(relative, output_.lexically_relative(root_))) return true;
  // Morvek's private folder (one level), its cache of joined volume sets, and the folder
  // the self-extractor copies its archive into (empty again once the copy is gone).
  const auto depth = std::distance(relative.begin(), relative.end());
  // For example, tmp/Morvek-x (depth 2) and tmp/Morvek-x/sfx pass, as does anything under
  // tmp/Morvek-x/volumenes, while tmp/Morvek-x/suelto fails.
  if (within(relative, temp) && depth == 2) return true;
  if (within(relative, temp) && depth >= 3) {
    auto part = relative.begin();
    std::advance(part, 2);
    return *part == "volumenes" || (*part == "sfx" && depth == 3);
  }
  return false;
}

void FuzzSandbox::end_run() {
  std::error_code ec;
  std::filesystem::recursive_directory_iterator walk(root_, ec), end;
  if (ec) fail("cannot read", root_);
  for (; walk != end; walk.increment(ec)) {
    if (ec) fail("cannot read below", root_);
    const std::filesystem::path path = walk->path();
    if (walk->is_symlink(ec)) fail("a link in the sandbox", path);
    if (!allowed(path.lexically_relative(root_))) fail("written outside the extraction folder", path);
  }
  remove_tree(run_);
  // Only each private folder's volumenes cache is removed; an sfx folder or anything else there
  // stays for the next run.
  for (const auto& entry : std::filesystem::directory_iterator(temp_, ec)) {
    remove_tree(entry.path() / "volumenes");
  }
}

}  // namespace morvek::fuzz
