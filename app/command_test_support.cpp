/*
 * Gives the command tests their shared fixture and sample data. The fixture points TMPDIR at a
 * per-test folder and puts the old value back when it ends. sample_files and write_sample_tree lay
 * down one small tree, and make_sample_archive packs it into an archive of a chosen format, by
 * this program's writer or by an outside tool. read_tree reads a folder back into the same
 * name-to-content map, so a result compares directly with sample_files.
 */
#include "app/command_test_support.h"

#include <unistd.h>

#include <cstdlib>

#include "app/compress_dispatch.h"
#include "core/read/extract.h"
#include "tests/support/run_tool.h"
#include "tests/support/temp_folder.h"

namespace morvek::app::testing {

CommandTest::CommandTest() {
  // The old TMPDIR is kept only when one was set, so the destructor can tell restoring it from
  // unsetting it.
  if (const char* old = std::getenv("TMPDIR")) saved_tmpdir_ = old;
  ::setenv("TMPDIR", temp.path().c_str(), 1);
}

CommandTest::~CommandTest() {
  // The held operation is released before the pool is shut down, so shutdown finds nothing still
  // held.
  events.release();  // a test that failed while an operation was held
  pool.shutdown();
  if (saved_tmpdir_) {
    ::setenv("TMPDIR", saved_tmpdir_->c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
}

std::filesystem::path CommandTest::opened_folder(std::string_view stem) const {
  // With an effective user id of 1000 and stem "x", the result is temp/Morvek-1000/x, which lies
  // inside TMPDIR because TMPDIR is temp.
  return temp / ("Morvek-" + std::to_string(::geteuid())) / std::string(stem);
}

const std::map<std::string, std::string>& sample_files() {
  // Built once, on the first call, and shared by all later calls, so b.bin's 200 000 random bytes
  // are the same for every test in the process.
  static const std::map<std::string, std::string> files = {
      {"proyecto/a.txt", "hola, archivo de prueba\n"},
      {"proyecto/sub/b.bin", morvek::testing::random_bytes(200'000, 7)},
      {"proyecto/sub/vacio.txt", ""},
  };
  return files;
}

void write_sample_tree(const std::filesystem::path& folder) {
  for (const auto& [name, content] : sample_files()) {
    morvek::testing::write_file(folder / name, content);
  }
  // Made apart because sample_files lists only files; read_tree skips folders, so it never shows
  // up in those comparisons.
  std::filesystem::create_directories(folder / "proyecto" / "carpeta_vacia");
}

std::filesystem::path copy_rar_fixture(const std::filesystem::path& folder,
                                       std::string_view name) {
  const std::filesystem::path target = folder / std::string(name);
  std::filesystem::copy_file(std::filesystem::path(MORVEK_RAR_FIXTURES) / std::string(name),
                             target, std::filesystem::copy_options::overwrite_existing);
  return target;
}

std::optional<std::filesystem::path> make_sample_archive(Format format,
                                                         const std::filesystem::path& folder) {
  const std::filesystem::path source = folder / "fuente";
  write_sample_tree(source);
  const std::filesystem::path archive =
      folder / ("muestra." + std::string(format_extension(format)));
  switch (format) {
    case Format::Rar:
      // Returns the fixture's copy rather than `archive`; the sample tree written above is not
      // inside it.
      return copy_rar_fixture(folder);
    case Format::Zst: {
      const auto run = morvek::testing::run_tool(
          {"zstd", "-q", "-f", (source / "proyecto/a.txt").string(), "-o", archive.string()});
      if (run.exit_code != 0) return std::nullopt;
      return archive;
    }
    case Format::TarZst: {
      const auto run = morvek::testing::run_tool(
          {"tar", "--zstd", "-cf", archive.string(), "-C", source.string(), "proyecto"});
      if (run.exit_code != 0) return std::nullopt;
      return archive;
    }
    default:
      break;
  }
  CompressRequest request;
  // A single-stream format takes the one file a.txt; a container takes the folder, so its entries
  // begin with "proyecto/".
  request.inputs = {is_single_stream(format) ? source / "proyecto/a.txt" : source / "proyecto"};
  request.output = archive;
  request.format = format;
  if (!compress_archive(request, {})) return std::nullopt;
  return archive;
}

bool no_reader_yet(const std::filesystem::path& archive) {
  const auto format = detect_format(archive);
  const auto listing = list_entries(archive);
  // True only when the format is recognised and listing fails with Unsupported whose detail is
  // that format's extension; any other failure, or a successful listing, gives false.
  return format && !listing && listing.error().kind() == ErrorKind::Unsupported &&
         listing.error().detail() == format_extension(*format);
}

std::map<std::string, std::string> read_tree(const std::filesystem::path& folder) {
  std::map<std::string, std::string> files;
  for (const auto& item : std::filesystem::recursive_directory_iterator(folder)) {
    if (!item.is_regular_file()) continue;
    // For example, folder/proyecto/sub/b.bin is stored under "proyecto/sub/b.bin", the same key
    // sample_files uses.
    files[item.path().lexically_relative(folder).generic_string()] =
        morvek::testing::read_file(item.path());
  }
  return files;
}

}  // namespace morvek::app::testing
