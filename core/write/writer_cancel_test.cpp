// The slowest writers keep reporting while their compressor works behind the reads (XZ at
// Max holds several 32 MiB blocks at once) and stop at the first no. The test follows what
// the writer has done, not the clock: it answers no once the whole input has been read and
// the bar has moved since, which only the calls made while the compressor works can show.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <vector>

#include "core/codec/stream_codec_test_util.h"
#include "core/write/stream_writer.h"
#include "core/write/tar_writer.h"
#include "tests/support/temp_folder.h"

namespace morvek {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using morvek::testing::TempFolder;

// Only against a hang: a writer that heeds the no returns within milliseconds.
constexpr auto kReturnBound = std::chrono::seconds(60);

// The real file system, keeping a second descriptor of every file it opens. The two share
// the file's position, so the test sees how far the writer has read, also after the writer
// closed its own.
class ReadWatchingFileSystem final : public platform::FileSystem {
 public:
  ReadWatchingFileSystem() = default;
  ReadWatchingFileSystem(const ReadWatchingFileSystem&) = delete;
  ReadWatchingFileSystem& operator=(const ReadWatchingFileSystem&) = delete;
  ~ReadWatchingFileSystem() override {
    for (const int fd : watched_) ::close(fd);
  }

  std::expected<platform::FileInfo, platform::IoError> metadata(
      const fs::path& path, platform::FollowLinks follow) const override {
    return platform::real_file_system().metadata(path, follow);
  }
  std::expected<std::vector<platform::DirEntry>, platform::IoError> read_dir(
      const fs::path& path) const override {
    return platform::real_file_system().read_dir(path);
  }
  std::expected<platform::InputFile, platform::IoError> open_input(
      const fs::path& path) const override {
    auto file = platform::real_file_system().open_input(path);
    if (file) {
      const int fd = ::fcntl(file->fd(), F_DUPFD_CLOEXEC, 0);
      EXPECT_GE(fd, 0) << "cannot watch " << path;
      std::lock_guard lock(mutex_);
      if (fd >= 0) watched_.push_back(fd);
    }
    return file;
  }

  // Whether a file opened through this one has been read up to `size` bytes.
  bool read_to(uint64_t size) const {
    std::lock_guard lock(mutex_);
    for (const int fd : watched_) {
      const off_t at = ::lseek(fd, 0, SEEK_CUR);
      if (at >= 0 && static_cast<uint64_t>(at) >= size) return true;
    }
    return false;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::vector<int> watched_;
};

struct Case {
  const char* what;
  std::optional<StreamCodec> tar_codec;  // a tar writer; none: the single-file stream

  friend void PrintTo(const Case& c, std::ostream* os) { *os << c.what; }
};

class WriterCancel : public ::testing::TestWithParam<Case> {
 protected:
  static void SetUpTestSuite() {
    folder_ = new TempFolder;
    // Three XZ blocks of text, each many seconds of work for one thread at Max.
    morvek::testing::write_file(input(), morvek::testing::compressible_bytes(kInputSize));
  }
  static void TearDownTestSuite() {
    delete folder_;
    folder_ = nullptr;
  }
  static fs::path input() { return folder_->path() / "texto.txt"; }
  static fs::path output(const char* name) { return folder_->path() / name; }

  static constexpr uint64_t kInputSize = 96u << 20;
  static TempFolder* folder_;
};

TempFolder* WriterCancel::folder_ = nullptr;

TEST_P(WriterCancel, MaxLevelReportsWhileCompressingAndStopsAtANo) {
  const Case& c = GetParam();
  const char* const name = c.tar_codec ? "t.tar.xz" : "t.xz";
  ReadWatchingFileSystem watched;
  uint64_t last_done = 0;
  std::optional<uint64_t> done_when_read;  // at the first call after the last read
  uint64_t calls_after_read = 0;
  std::optional<Clock::time_point> no_at;
  uint64_t calls_after_no = 0;
  const ProgressFn progress = [&](uint64_t done, uint64_t total, std::string_view) {
    EXPECT_GE(done, last_done) << "the bar went back";
    last_done = done;
    if (no_at) {
      ++calls_after_no;
      return false;
    }
    if (!watched.read_to(kInputSize)) return true;
    ++calls_after_read;
    if (!done_when_read) done_when_read = done;
    // Nothing is left to read, yet the bar moves: the compressor is at work, and reported.
    if (done > *done_when_read && done < total) {
      no_at = Clock::now();
      return false;
    }
    return true;
  };
  const auto result =
      c.tar_codec ? compress_tar({{input(), "texto.txt", false}}, output(name), c.tar_codec,
                                 CompressionLevel::Max, progress, watched)
                  : compress_stream(input(), output(name), StreamCodec::Xz, CompressionLevel::Max,
                                    progress, watched);
  const auto returned = Clock::now();

  ASSERT_TRUE(no_at) << "no report while the compressor worked: the bar never moved once the "
                        "input was read (calls after the last read: "
                     << calls_after_read << ", the first with done " << done_when_read.value_or(0)
                     << ", the last with " << last_done << " of " << kInputSize << ")";
  ASSERT_FALSE(result.has_value()) << "finished after a no";
  EXPECT_EQ(result.error().kind(), ErrorKind::Cancelled) << result.error().detail();
  EXPECT_EQ(calls_after_no, 0u) << "asked again after the no: the writer went on";
  EXPECT_LT(returned - *no_at, kReturnBound)
      << "returned " << std::chrono::duration<double>(returned - *no_at).count()
      << " s after the no";
  std::vector<fs::path> left;
  for (const auto& entry : fs::directory_iterator(folder_->path())) left.push_back(entry.path());
  EXPECT_EQ(left, std::vector<fs::path>{input()}) << "the cancelled writer left files behind";
}

INSTANTIATE_TEST_SUITE_P(Xz, WriterCancel,
                         ::testing::Values(Case{"xz", std::nullopt}, Case{"tar.xz", StreamCodec::Xz}),
                         [](const ::testing::TestParamInfo<Case>& run) {
                           return std::string(run.param.tar_codec ? "TarXz" : "Xz");
                         });

}  // namespace
}  // namespace morvek
