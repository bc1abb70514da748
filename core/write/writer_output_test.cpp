// What every writer does with the path it writes to: the archive goes in place only when it
// is complete, and a refusal, a failure or a cancel leaves the file that was there alone.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <vector>

#include "core/write/inputs.h"
#include "core/write/sevenzip_writer.h"
#include "core/write/stream_writer.h"
#include "core/write/tar_writer.h"
#include "core/write/zip_writer.h"
#include "core/write/volume_split.h"
#include "platform/file_system.h"
#include "platform/staged_output.h"
#include "tests/support/file_size_limit.h"
#include "tests/support/temp_folder.h"

namespace morvek {
namespace {

namespace fs = std::filesystem;

// Each test runs over these nine formats; Gz, Xz and Bz2 compress a single file.
const Format kWritable[] = {Format::Zip,    Format::SevenZip, Format::Tar,
                            Format::TarGz,  Format::TarXz,    Format::TarBz2,
                            Format::Gz,     Format::Xz,       Format::Bz2};

// Every output goes into salida, kept apart from the inputs, so names() sees only what a writer
// leaves behind.
class WriterOutputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Two inputs, one in a subfolder, give the folder writers both a nested entry and a directory
    // to store.
    testing::write_file(dir_ / "fuente/a.txt", std::string(50'000, 'a'));
    testing::write_file(dir_ / "fuente/sub/b.bin", testing::random_bytes(70'000, 4));
    fs::create_directories(dir_ / "salida");
  }

  // Runs the writer of `format` on the sample folder (on a.txt for single-file streams).
  Result<OperationStats> write(Format format, const fs::path& output, const ProgressFn& progress,
                               const platform::FileSystem& file_system =
                                   platform::real_file_system()) {
    // Single-file streams compress a.txt alone; stream_codec gives their compressor.
    if (is_single_stream(format)) {
      return compress_stream(dir_ / "fuente/a.txt", output, *stream_codec(format),
                             CompressionLevel::Fast, progress, file_system);
    }
    const auto entries = collect_inputs({dir_ / "fuente"});
    EXPECT_TRUE(entries.has_value());
    switch (format) {
      case Format::Zip:
        return compress_zip(*entries, output, CompressionLevel::Fast, std::nullopt, progress,
                            file_system);
      case Format::SevenZip:
        return compress_7z(*entries, output, CompressionLevel::Fast, "", false, progress,
                           file_system);
      // The remaining formats are the tar kinds; stream_codec picks each one's compressor.
      default:
        return compress_tar(*entries, output, stream_codec(format), CompressionLevel::Fast,
                            progress, file_system);
    }
  }

  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& item : fs::directory_iterator(dir_ / "salida")) {
      out.push_back(item.path().filename());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  // A placeholder at informe.<extension> with mode 0600. It must survive every failed run, and a
  // finished archive must take over its 0600 mode.
  fs::path previous_archive(Format format) {
    const fs::path output = dir_ / "salida" / ("informe." + std::string(format_extension(format)));
    testing::write_file(output, "archive of another run");
    EXPECT_EQ(::chmod(output.c_str(), 0600), 0);
    return output;
  }

  testing::TempFolder dir_;
};

TEST_F(WriterOutputTest, AFailedOrCancelledWriteLeavesTheFileAtTheOutputAlone) {
  struct Case {
    const char* what;
    ErrorKind kind;
    bool fail_reads;
    std::function<bool(uint64_t, uint64_t, std::string_view)> progress;
  };
  const std::vector<Case> cases = {
      {"cancel at the first call", ErrorKind::Cancelled, false,
       [](uint64_t, uint64_t, std::string_view) { return false; }},
      {"cancel at the closing call", ErrorKind::Cancelled, false,
       [](uint64_t done, uint64_t total, std::string_view name) {
         // Goes on at every report but the closing one, which has an empty name and done equal to
         // total. A no even at the very end must still cancel and keep the old file.
         return !(name.empty() && done == total);
       }},
      {"an input that cannot be read", ErrorKind::Io, true, {}},
  };
  for (Format format : kWritable) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(format_extension(format)) + ": " + c.what);
      const fs::path output = previous_archive(format);
      // A fresh file system for each case, so failed reads do not carry over into the cancel
      // cases.
      platform::FaultInjectingFileSystem faults;
      if (c.fail_reads) {
        // Both inputs fail with EIO, so each format, whichever file it reads, meets an unreadable
        // input and returns an Io error.
        faults.fail_reads(dir_ / "fuente/a.txt", platform::IoError::from_errno(EIO));
        faults.fail_reads(dir_ / "fuente/sub/b.bin", platform::IoError::from_errno(EIO));
      }
      const auto result = write(format, output, c.progress, faults);
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().kind(), c.kind) << error_message(result.error());
      EXPECT_EQ(testing::read_file(output), "archive of another run");
      // Only the old file remains: no temporary or partly written archive is left in salida.
      EXPECT_EQ(names(), std::vector<std::string>{output.filename()});
      fs::remove(output);
    }
  }
}

TEST_F(WriterOutputTest, AFinishedArchiveReplacesTheFileAndKeepsItsPermissions) {
  for (Format format : kWritable) {
    SCOPED_TRACE(format_extension(format));
    const fs::path output = previous_archive(format);
    const auto stats = write(format, output, {});
    ASSERT_TRUE(stats.has_value()) << error_message(stats.error());
    EXPECT_EQ(stats->output, output);
    // bytes_out must match the size of the file now at the output, not the file it replaced.
    EXPECT_EQ(stats->bytes_out, fs::file_size(output));
    EXPECT_NE(testing::read_file(output), "archive of another run");
    // Masked to the permission bits, the mode must still be 0600 from previous_archive: owner read
    // and write only.
    EXPECT_EQ(fs::status(output).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(names(), std::vector<std::string>{output.filename()});
    fs::remove(output);
  }
}

TEST_F(WriterOutputTest, AnOutputThatIsNoRegularFileIsRefusedByName) {
  testing::write_file(dir_ / "target.txt", "not an archive");
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> make;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"link to a file", [&](const fs::path& p) { fs::create_symlink(dir_ / "target.txt", p); },
       "la salida es un enlace simbólico"},
      {"dangling link", [](const fs::path& p) { fs::create_symlink("nowhere", p); },
       "la salida es un enlace simbólico"},
      {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); },
       "la salida no es un archivo normal"},
      {"folder", [](const fs::path& p) { fs::create_directory(p); },
       "la salida no es un archivo normal"},
      {"missing folder", [](const fs::path&) {}, "No such file or directory (os error 2)"},
  };
  for (Format format : kWritable) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(format_extension(format)) + ": " + c.what);
      const std::string name = "x." + std::string(format_extension(format));
      // Only the missing-folder case writes into salida/falta, which is never created; its make
      // does nothing.
      const fs::path output =
          std::string(c.what) == "missing folder" ? dir_ / "salida/falta" / name : dir_ / "salida" / name;
      c.make(output);
      const auto before = names();
      const auto result = write(format, output, {});
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().kind(), ErrorKind::Io);
      // The detail names the path the user gave, followed by the reason for that kind of path.
      EXPECT_EQ(result.error().detail(),
                "IO error for operation on " + output.string() + ": " + c.reason);
      EXPECT_EQ(names(), before);
      // In the link cases, target.txt stays unchanged, so the writer did not follow the link.
      EXPECT_EQ(testing::read_file(dir_ / "target.txt"), "not an archive");
      // Removes the link itself, not its target, and removes the empty folder, so the next format
      // starts clean.
      fs::remove(output);
    }
  }
}

// The disk fills up (here: the files may not grow past a limit) while the archive is
// written. The user learns which output failed, by the name they gave it, not by the
// temporary or part file that was being written; nothing of the run stays behind.
TEST_F(WriterOutputTest, AWriteFailureNamesTheOutput) {
  // Random bytes barely compress, so even a.txt alone takes every format past the 64 KiB limit.
  testing::write_file(dir_ / "fuente/a.txt", testing::random_bytes(300'000, 7));
  // The expected detail ends with the system's text for EFBIG.
  const std::string too_large =
      ": " + platform::IoError::from_errno(EFBIG).text();  // "File too large (os error 27)"
  struct Case {
    std::string what;
    fs::path output;  // also the one named
    std::function<Result<OperationStats>()> run;
  };
  std::vector<Case> cases;
  for (Format format : kWritable) {
    const fs::path output = dir_ / "salida" / ("informe." + std::string(format_extension(format)));
    cases.push_back({std::string(format_extension(format)), output,
                     [this, format, output] { return write(format, output, {}); }});
  }
  // A volume set: the volume being written is named.
  const fs::path whole = dir_ / "entero.bin";
  // At the smallest volume size, the first volume, informe.zip.001, is the one that passes the
  // limit and must be named.
  testing::write_file(whole, testing::random_bytes(1'600'000, 8));
  cases.push_back({"volumes", dir_ / "salida/informe.zip.001", [&]() -> Result<OperationStats> {
                     const fs::path base = dir_ / "salida/informe.zip";
                     auto in = platform::real_file_system().open_input(whole);
                     auto folder = platform::open_folder_of(base);
                     if (!in || !folder) {
                       ADD_FAILURE() << "cannot open " << whole << " or the folder of " << base;
                       return std::unexpected(ArchiveError::cancelled());
                     }
                     MORVEK_TRY(split_open_archive(in->fd(), *folder, base, kMinVolumeSize, {}));
                     return OperationStats{};
                   }});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Result<OperationStats> result;
    {
      // The limit holds only while c.run() works, so it is lifted before the checks read and list
      // files.
      testing::FileSizeLimit limit(64 * 1024);
      result = c.run();
    }
    ASSERT_FALSE(result.has_value());
    // The zip writer reports its own steps (starting an entry, finishing) as Zip.
    EXPECT_TRUE(result.error().kind() == ErrorKind::Io || result.error().kind() == ErrorKind::Zip)
        << error_message(result.error());
    // The error names the output the user chose, never the temporary or part file that was being
    // written.
    EXPECT_EQ(result.error().detail(),
              "IO error for operation on " + c.output.string() + too_large);
    // Nothing of the failed run stays in salida, not even a partial volume.
    EXPECT_TRUE(names().empty()) << ::testing::PrintToString(names());
    // The volume split's input is left in place.
    EXPECT_TRUE(fs::exists(whole));
  }
}

}  // namespace
}  // namespace morvek
