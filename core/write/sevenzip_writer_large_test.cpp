// compress_7z on files large enough for the multi-threaded LZMA2 coder (slow).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include "core/sevenzip/sevenzip_extract.h"
#include "core/write/sevenzip_writer.h"
#include "platform/system_info.h"
#include "tests/support/run_tool.h"
#include "tests/support/temp_folder.h"

namespace morvek {
namespace {

using morvek::testing::make_sparse_file;
using morvek::testing::run_tool;
using morvek::testing::TempFolder;

std::vector<InputEntry> inputs_of(const std::filesystem::path& top) {
  auto inputs = collect_inputs({top});
  EXPECT_TRUE(inputs.has_value());
  return *inputs;
}

// A file from 128 MiB up is compressed on its own by the multi-threaded LZMA2 coder, in
// independent 32 MiB chunks joined into one stream.
TEST(Compress7zLarge, MultiThreadedLzma2ReadsAsOneStream) {
  TempFolder tmp;
  make_sparse_file(tmp / "src" / "grande.bin", (130u << 20) + 12345);
  platform::set_processor_count_for_testing(4);
  auto stats = compress_7z(inputs_of(tmp / "src" / "grande.bin"), tmp / "a.7z",
                           CompressionLevel::Fast, "clave", true, {});
  platform::set_processor_count_for_testing(std::nullopt);
  ASSERT_TRUE(stats.has_value()) << error_message(stats.error());
  EXPECT_EQ(stats->files, 1u);
  auto tested = run_tool({"7zz", "t", (tmp / "a.7z").string(), "-pclave"});
  EXPECT_EQ(tested.exit_code, 0) << tested.output;
  auto ours = sevenzip::extract_7z(tmp / "a.7z", ExtractMode::test(), "clave", {});
  ASSERT_TRUE(ours.has_value()) << error_message(ours.error());
  EXPECT_EQ(ours->bytes_out, (130u << 20) + 12345);
}

// Lines of words drawn from a fixed vocabulary: compresses about 3:1, at the speed of
// ordinary text.
void write_text(const std::filesystem::path& path, uint64_t size) {
  uint64_t state = 0x9E3779B97F4A7C15u;
  auto next = [&] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  std::vector<std::string> words(20000);
  for (std::string& word : words) {
    const size_t length = 2 + next() % 10;
    for (size_t i = 0; i < length; ++i) word += static_cast<char>('a' + next() % 26);
  }
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  std::string line;
  for (uint64_t written = 0; written < size; written += line.size()) {
    line.clear();
    for (uint64_t n = 4 + next() % 12; n > 0; --n) line += words[next() % words.size()] + ' ';
    line.back() = '\n';
    out << line;
  }
}

// A cancel while a large file is encoded at Max, the slowest setting, ends the run within
// a few seconds, and progress moves while the file is being encoded, not only before and
// after it.
TEST(Compress7zLarge, CancelAtMaxIsPromptAndProgressMoves) {
  using Clock = std::chrono::steady_clock;
  TempFolder tmp;
  write_text(tmp / "src" / "texto.txt", uint64_t{200} << 20);
  ASSERT_GE(std::filesystem::file_size(tmp / "src" / "texto.txt"), uint64_t{200} << 20);
  std::atomic<uint64_t> seen{0};
  std::atomic<uint64_t> total_seen{0};
  std::atomic<bool> cancel{false};
  std::vector<std::pair<Clock::time_point, uint64_t>> calls;
  auto progress = [&](uint64_t done, uint64_t total, std::string_view) {
    calls.emplace_back(Clock::now(), done);
    total_seen = total;
    seen = done;
    return !cancel.load();
  };
  // The user cancels once a quarter of the file has been encoded, from another thread,
  // as the cancel command does.
  Clock::time_point cancelled_at{};
  std::jthread user([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      if (total_seen > 0 && seen >= total_seen / 4) {
        cancelled_at = Clock::now();
        cancel = true;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  platform::set_processor_count_for_testing(4);
  auto stats = compress_7z(inputs_of(tmp / "src" / "texto.txt"), tmp / "a.7z",
                           CompressionLevel::Max, "", false, progress);
  const Clock::time_point ended = Clock::now();
  platform::set_processor_count_for_testing(std::nullopt);
  user.request_stop();
  user.join();

  ASSERT_TRUE(cancel) << "the run ended before a quarter of its input was reported";
  ASSERT_FALSE(stats.has_value());
  EXPECT_EQ(stats.error(), ArchiveError::cancelled());
  const double latency = std::chrono::duration<double>(ended - cancelled_at).count();
  EXPECT_LT(latency, 5.0);

  // Reports before the cancel: several distinct amounts between the start and the end,
  // and how long the bar stood still at most.
  std::vector<uint64_t> amounts;
  double longest_gap = 0;
  for (size_t i = 0; i < calls.size() && calls[i].first <= cancelled_at; ++i) {
    const uint64_t done = calls[i].second;
    if (done > 0 && done < total_seen && (amounts.empty() || done != amounts.back())) {
      amounts.push_back(done);
    }
    if (i > 0) {
      longest_gap = std::max(
          longest_gap, std::chrono::duration<double>(calls[i].first - calls[i - 1].first).count());
    }
  }
  EXPECT_GE(amounts.size(), 10u);
  EXPECT_TRUE(std::is_sorted(amounts.begin(), amounts.end()));
  std::printf("cancel latency %.3f s, longest gap between progress calls %.3f s, %zu amounts\n",
              latency, longest_gap, amounts.size());
  RecordProperty("cancel_latency_ms", static_cast<int>(latency * 1000));
  RecordProperty("longest_progress_gap_ms", static_cast<int>(longest_gap * 1000));
}

}  // namespace
}  // namespace morvek
