// The slowest writers still answer a cancel within seconds and keep reporting while their
// compressor works behind the reads (XZ at Max holds several 32 MiB blocks at once).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/codec/stream_codec_test_util.h"
#include "core/write/stream_writer.h"
#include "core/write/tar_writer.h"
#include "tests/support/temp_folder.h"

namespace morvek {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using morvek::testing::TempFolder;

// Generous bounds: a cancel noticed within a few hundred milliseconds, on a loaded machine.
constexpr auto kCancelBound = std::chrono::seconds(5);
constexpr auto kGapBound = std::chrono::seconds(2);
// When the stop flag is raised: long after the input has been read, long before the
// compression could have ended.
constexpr auto kCancelAt = std::chrono::seconds(3);

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

struct Case {
  const char* what;
  std::optional<StreamCodec> tar_codec;  // a tar writer; none: the single-file stream
};

class WriterCancel : public ::testing::TestWithParam<Case> {
 protected:
  static void SetUpTestSuite() {
    folder_ = new TempFolder;
    // Three XZ blocks of text, each many seconds of work for one thread at Max.
    morvek::testing::write_file(input(), morvek::testing::compressible_bytes(96u << 20));
  }
  static void TearDownTestSuite() {
    delete folder_;
    folder_ = nullptr;
  }
  static fs::path input() { return folder_->path() / "texto.txt"; }
  static fs::path output(const char* name) { return folder_->path() / name; }

  static TempFolder* folder_;
};

TempFolder* WriterCancel::folder_ = nullptr;

TEST_P(WriterCancel, MaxLevelReportsWhileCompressingAndStopsSoonAfterANo) {
  const Case& c = GetParam();
  std::atomic<bool> stop = false;
  const auto start = Clock::now();
  auto last_call = start;
  Clock::duration longest_gap{};
  uint64_t last_done = 0;
  uint64_t calls_while_compressing = 0;
  const ProgressFn progress = [&](uint64_t done, uint64_t total, std::string_view) {
    const auto now = Clock::now();
    if (!stop) {
      longest_gap = std::max(longest_gap, now - last_call);
      if (done > 0 && done < total && now - start > kCancelAt / 3) ++calls_while_compressing;
    }
    last_call = now;
    EXPECT_GE(done, last_done);  // the bar never goes back
    last_done = done;
    return !stop;
  };
  std::jthread timer([&](std::stop_token) {
    std::this_thread::sleep_until(start + kCancelAt);
    stop = true;
  });
  const auto result =
      c.tar_codec ? compress_tar({{input(), "texto.txt", false}}, output("t.tar.xz"), c.tar_codec,
                                 CompressionLevel::Max, progress)
                  : compress_stream(input(), output("t.xz"), StreamCodec::Xz, CompressionLevel::Max,
                                    progress);
  const auto returned = Clock::now();
  timer.join();

  ASSERT_FALSE(result.has_value()) << "finished before the cancel; the input is too small";
  EXPECT_EQ(result.error().kind(), ErrorKind::Cancelled);
  EXPECT_LT(returned - (start + kCancelAt), kCancelBound)
      << "returned " << seconds(returned - start) << " s after the start";
  longest_gap = std::max(longest_gap, std::min(returned, start + kCancelAt) - last_call);
  EXPECT_LT(longest_gap, kGapBound) << "longest gap " << seconds(longest_gap) << " s";
  EXPECT_GT(calls_while_compressing, 0u);
}

INSTANTIATE_TEST_SUITE_P(Xz, WriterCancel,
                         ::testing::Values(Case{"xz", std::nullopt}, Case{"tar.xz", StreamCodec::Xz}),
                         [](const ::testing::TestParamInfo<Case>& run) {
                           return std::string(run.param.tar_codec ? "TarXz" : "Xz");
                         });

}  // namespace
}  // namespace morvek
