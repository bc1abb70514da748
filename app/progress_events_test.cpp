/*
 * Tests the progress throttle against a fake clock, the code text of every engine error kind, the
 * numbers and texts of the operation result record, and that sizes, ratios and JSON keep a decimal
 * point under a comma locale. The fixture's context takes the fake clock's reading at construction
 * as its last emission, as a command body does, and each report first advances the clock, then
 * calls emit_progress.
 */
#include "app/progress_events.h"

#include <clocale>

#include <gtest/gtest.h>

#include "app/command_table.h"
#include "app/test_fakes.h"
#include "tests/support/temp_folder.h"

namespace morvek::app {
namespace {

using namespace std::chrono_literals;

// One fake clock, event recorder and cancel flag shared by all of a test's reports.
class EmitProgressTest : public ::testing::Test {
 protected:
  // Reports (done, total) after `step`; answers emit_progress's go-on.
  bool report_after(std::chrono::milliseconds step, uint64_t done, uint64_t total) {
    clock.advance(step);
    return emit_progress(context, done, total, "a.txt");
  }
  size_t emitted() const { return events.events().size(); }

  testing::FakeClock clock;
  testing::RecordingEventSink events;
  std::atomic<bool> cancel{false};
  // Declared after clock, events and cancel, since members initialise in declaration order; the
  // clock's start reading is the first throttle base.
  ProgressContext context{events, clock, cancel, clock.now()};
};

// Reports come at 10, 20, … 120 ms: the first goes out at 40 ms (at least 33 after 0), then 80 and
// 120; the 30 ms gaps in between stay under 33.
TEST_F(EmitProgressTest, ReportsTenMillisecondsApartEmitEveryFourth) {
  std::vector<int> emitted_at;
  for (int i = 1; i <= 12; ++i) {
    const size_t before = emitted();
    EXPECT_TRUE(report_after(10ms, static_cast<uint64_t>(i), 100));
    if (emitted() > before) emitted_at.push_back(i * 10);
  }
  EXPECT_EQ(emitted_at, (std::vector<int>{40, 80, 120}));
  // The final report comes 1 ms later and is emitted anyway.
  report_after(1ms, 100, 100);
  // Three throttled emissions plus the final one.
  ASSERT_EQ(emitted(), 4u);
  EXPECT_EQ(events.events().back(),
            (std::pair<std::string, std::string>{"progress",
                                                 R"({"done":100,"total":100,"current":"a.txt"})"}));
}

// Reports at 5 ms (dropped), 33 ms (emitted, new base) and 65 ms (32 after the base, dropped).
TEST_F(EmitProgressTest, FirstReportCountsFromTheBodyStart) {
  report_after(5ms, 1, 10);
  EXPECT_EQ(emitted(), 0u);
  report_after(28ms, 2, 10);  // 33 ms after the start
  EXPECT_EQ(emitted(), 1u);
  report_after(32ms, 3, 10);
  EXPECT_EQ(emitted(), 1u);
}

TEST_F(EmitProgressTest, DoneEqualToTotalIsAlwaysEmitted) {
  // done == total skips the throttle even with no time passed and even when total is zero.
  for (int i = 0; i < 3; ++i) report_after(0ms, 0, 0);
  EXPECT_EQ(emitted(), 3u);
  EXPECT_EQ(events.events().front().second, R"({"done":0,"total":0,"current":"a.txt"})");
}

TEST_F(EmitProgressTest, ClockGoingBackCountsAsNoTimePassed) {
  // The clock starts 10 ms before the base: the first report reads before it and the second only
  // 10 ms after it, so neither is emitted.
  clock.advance(-10ms);
  report_after(0ms, 1, 10);
  report_after(20ms, 2, 10);  // 10 ms after the start
  EXPECT_EQ(emitted(), 0u);
}

TEST_F(EmitProgressTest, CancelAnswersNoAtTheNextReportEmittedOrNot) {
  // One millisecond after the start: not emitted, yet the answer is to go on.
  EXPECT_TRUE(report_after(1ms, 1, 10));
  cancel.store(true);
  EXPECT_FALSE(report_after(1ms, 2, 10));   // not emitted
  EXPECT_FALSE(report_after(0ms, 10, 10));  // emitted
  EXPECT_EQ(emitted(), 1u);
  EXPECT_TRUE(cancel.load());  // nothing resets it
}

TEST_F(EmitProgressTest, WorksAsTheEnginesCallback) {
  const ProgressFn fn = progress_fn(context);
  EXPECT_TRUE(fn(5, 5, "b"));
  EXPECT_EQ(events.events().back().second, R"({"done":5,"total":5,"current":"b"})");
}

// Checking the count against kErrorKindCount makes a new kind without a case fail here.
TEST(ToCommandError, EveryKind) {
  const std::vector<std::pair<ArchiveError, std::string>> cases = {
      {platform::IoError::custom(platform::IoErrorKind::Other, "disco lleno"),
       "E_IO\x01" "disco lleno"},
      {ArchiveError::zip("bad header"), "E_ZIP\x01" "bad header"},
      {ArchiveError::seven_zip("crc"), "E_7Z\x01" "crc"},
      {ArchiveError::unsupported("lz4"), "E_FORMATO\x01" "lz4"},
      {ArchiveError::gzip_multi(), "E_GZ_UNO"},
      {ArchiveError::path_not_found("/x"), "E_NO_EXISTE\x01/x"},
      {ArchiveError::invalid_level("ultra"), "E_NIVEL\x01ultra"},
      {ArchiveError::unsafe_entry("../a"), "E_INSEGURA\x01../a"},
      {ArchiveError::nothing_selected(), "E_NADA"},
      {ArchiveError::password_required(), "PASSWORD_REQUIRED"},
      {ArchiveError::wrong_password(), "WRONG_PASSWORD"},
      {ArchiveError::empty_password(), "E_CLAVE_VACIA"},
      {ArchiveError::cancelled(), "CANCELLED"},
      {ArchiveError::entry_not_found("a/b.txt"), "E_SIN_ENTRADA\x01" "a/b.txt"},
      {ArchiveError::rar("broken"), "E_RAR\x01" "broken"},
      {ArchiveError::read_only_format("tar.zst"), "E_SOLO_LECTURA\x01tar.zst"},
  };
  ASSERT_EQ(cases.size(), kErrorKindCount);
  for (const auto& [error, text] : cases) {
    EXPECT_EQ(to_command_error(error), text) << static_cast<int>(error.kind());
  }
}

// One row: the sizes, their human texts and the ratio as the JSON prints it.
struct ResultCase {
  uint64_t bytes_in;
  uint64_t bytes_out;
  const char* in_h;
  const char* out_h;
  const char* ratio;
};

TEST(BuildOperationResult, SizesAndRatioTexts) {
  // Rows cover a zero input, byte counts under 1 KB printed exactly, 1536 bytes as 1.5 KB and an
  // output twice its input (200%).
  const std::vector<ResultCase> cases = {
      {0, 0, "0 B", "0 B", "0.0"},
      {1000, 250, "1000 B", "250 B", "25.0"},
      {1536, 512, "1.5 KB", "512 B", "33.33333333333333"},
      {1048576, 2097152, "1.0 MB", "2.0 MB", "200.0"},
  };
  testing::FakeClock clock;
  for (const ResultCase& c : cases) {
    OperationStats stats{"/x/a.zip", 1, 0, c.bytes_in, c.bytes_out, {}};
    // start is the clock's current reading, so ms is 0 in every row.
    const std::string text = dump_compact(build_operation_result(stats, clock.now(), clock));
    const std::string expected = std::string(R"({"output":"/x/a.zip","files":1,"dirs":0,"bytes_in":)") +
                                 std::to_string(c.bytes_in) + R"(,"bytes_out":)" +
                                 std::to_string(c.bytes_out) + R"(,"bytes_in_h":")" + c.in_h +
                                 R"(","bytes_out_h":")" + c.out_h + R"(","ratio":)" + c.ratio +
                                 R"(,"ms":0,"skipped":[]})";
    EXPECT_EQ(text, expected);
  }
}

TEST(BuildOperationResult, ElapsedTimeAndSkippedInputs) {
  testing::FakeClock clock;
  const auto start = clock.now();
  clock.advance(1234ms);
  // \xFF is not valid UTF-8; the output text carries U+FFFD (EF BF BD) in its place.
  OperationStats stats{"/x/\xFFz.zip", 2, 1, 10, 5,
                       {{"a.txt", "ya no existe"}, {"b.txt", "sin permiso de lectura"}}};
  const Json result = build_operation_result(stats, start, clock);
  // Exactly the 1234 ms the clock was advanced.
  EXPECT_EQ(result["ms"], 1234);
  EXPECT_EQ(result["output"], "/x/\xEF\xBF\xBDz.zip");
  EXPECT_EQ(dump_compact(result["skipped"]),
            R"([{"name":"a.txt","reason":"ya no existe"},{"name":"b.txt","reason":"sin permiso de lectura"}])");
}

// The window's toolkit adopts the user's locale, whose decimal separator may be a comma;
// every number the backend writes must read the same as under "C".
class CommaLocaleTest : public ::testing::Test {
 protected:
  // Saves the current locale's name so TearDown can restore it.
  void SetUp() override {
    saved_ = std::setlocale(LC_ALL, nullptr);
    // scripts/setup.sh generates it; without it this test would prove nothing.
    ASSERT_NE(std::setlocale(LC_ALL, "es_ES.UTF-8"), nullptr)
        << "the locale es_ES.UTF-8 is missing: run scripts/setup.sh";
    // Proves the locale really writes a comma, so passing checks below mean the output does not
    // depend on it.
    ASSERT_STREQ(std::localeconv()->decimal_point, ",");
  }
  void TearDown() override { std::setlocale(LC_ALL, saved_.c_str()); }

 private:
  std::string saved_;
};

TEST_F(CommaLocaleTest, SizesRatiosAndJsonKeepTheDecimalPoint) {
  EXPECT_EQ(format_size(1536), "1.5 KB");
  // Three MiB plus one byte still rounds to one decimal, 3.0 MB.
  EXPECT_EQ(format_size(3 * 1048576 + 1), "3.0 MB");
  // 5 << 40 bytes is 5 TB in the binary units format_size uses.
  EXPECT_EQ(format_size(uint64_t{5} << 40), "5.0 TB");

  testing::FakeClock clock;
  OperationStats stats{"/x/a.zip", 1, 0, 1536, 512, {}};
  EXPECT_EQ(dump_compact(build_operation_result(stats, clock.now(), clock)),
            R"({"output":"/x/a.zip","files":1,"dirs":0,"bytes_in":1536,"bytes_out":512,)"
            R"("bytes_in_h":"1.5 KB","bytes_out_h":"512 B","ratio":33.33333333333333,"ms":0,)"
            R"("skipped":[]})");
  // Parsing must read the point as the decimal separator too, and write it back unchanged.
  const Json read = Json::parse(R"({"ratio":2.5})");
  EXPECT_EQ(read["ratio"].get<double>(), 2.5);
  EXPECT_EQ(dump_compact(read), R"({"ratio":2.5})");

  // Through the dispatcher, as the page calls it.
  morvek::testing::TempFolder temp;
  // A 3 MiB file, so the size text comes out with a decimal.
  morvek::testing::write_file(temp / "datos.zip", std::string(3 * 1048576, 'x'));
  testing::BackendDoubles doubles;
  BlockingPool pool;
  Dispatcher dispatcher(command_table(), doubles.context, pool);
  // Runs the command through the dispatcher and its pool as the page would, and waits for the
  // outcome.
  const CommandOutcome info = testing::call_and_wait(
      dispatcher, "inspect_paths", Json{{"paths", {(temp / "datos.zip").string()}}});
  ASSERT_TRUE(info) << info.error();
  // Element 0 describes the single path given.
  EXPECT_EQ((*info)[0]["size_h"], "3.0 MB");
}

}  // namespace
}  // namespace morvek::app
