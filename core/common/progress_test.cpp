/*
 * Tests the progress helpers. skip_or_fail sorts I/O errors into inputs that are skipped with a
 * reason and errors that end the operation, and format_size chooses a unit before it rounds.
 * OffsetProgress shifts one step's progress by a base and caps it at a total. CancelCheckingReader
 * asks its callback on every 512th read and fails from the first no onward. The reader tests write
 * a real file into a temporary folder and read it back through the platform file system.
 */
#include "core/common/progress.h"

#include <gtest/gtest.h>

#include <cmath>

#include "tests/support/temp_folder.h"

namespace morvek {
namespace {

using platform::IoError;
using platform::IoErrorKind;

TEST(SkipOrFail, SkipsVanishedUnreadableAndHeldOpenInputs) {
  struct Case {
    IoError error;
    std::optional<std::string_view> reason;  // none: the operation must end
  };
  const Case cases[] = {
      {IoError::from_errno(ENOENT), "ya no existe"},
      {IoError::from_errno(ENOTDIR), "ya no existe"},
      {IoError::from_errno(EACCES), "sin permiso de lectura"},
      {IoError::from_errno(EPERM), "sin permiso de lectura"},
      {IoError::held_open(platform::kSharingViolationCode), "lo tiene abierto otro programa"},
      {IoError::held_open(platform::kLockViolationCode), "lo tiene abierto otro programa"},
      {IoError::custom(IoErrorKind::PermissionDenied, "no es un archivo normal: /p"),
       "sin permiso de lectura"},
      // A link that leads back to itself can never be read.
      {IoError::from_errno(ELOOP), "sin permiso de lectura"},
      {IoError::from_errno(EIO), std::nullopt},
      {IoError::from_errno(ENAMETOOLONG), std::nullopt},
      {IoError::custom(IoErrorKind::Interrupted, "cancelado"), std::nullopt},
  };
  for (const auto& c : cases) {
    // The list starts with one entry, so each case shows that a skip appends after it and that a
    // fatal error leaves it alone.
    std::vector<SkippedFile> skipped = {{"before", "ya no existe"}};
    const auto result = skip_or_fail(skipped, "dir/file.txt", c.error);
    if (c.reason) {
      ASSERT_TRUE(result.has_value()) << c.error.text();
      ASSERT_EQ(skipped.size(), 2u);
      EXPECT_EQ(skipped[1], (SkippedFile{"dir/file.txt", std::string(*c.reason)}));
    } else {
      ASSERT_FALSE(result.has_value()) << c.error.text();
      // A fatal error comes back as the same I/O error wrapped in an ArchiveError.
      EXPECT_EQ(result.error(), ArchiveError(c.error));
      EXPECT_EQ(skipped.size(), 1u);
    }
  }
}

TEST(FormatSize, PicksTheUnitBeforeRounding) {
  struct Case {
    uint64_t bytes;
    std::string_view text;
  };
  // 1048575 shows that the unit is picked before rounding: it is below 1 MB, so it stays in KB and
  // prints as 1024.0 KB (1048575 / 1024 = 1023.999), not 1.0 MB. TB is the largest unit, so larger
  // counts only grow its number.
  const Case cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KB"},
      {1536, "1.5 KB"},
      {1048575, "1024.0 KB"},
      {1048576, "1.0 MB"},
      {uint64_t{5} << 30, "5.0 GB"},
      {uint64_t{1} << 40, "1.0 TB"},
      {uint64_t{1} << 60, "1048576.0 TB"},
      {UINT64_MAX, "16777216.0 TB"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_size(c.bytes), c.text) << c.bytes;
}

struct Call {
  uint64_t done;
  uint64_t total;
  std::string current;
};

TEST(OffsetProgress, ShiftsByTheBaseAndCapsAtTheTotal) {
  std::vector<Call> calls;
  bool answer = true;
  // Records every call it gets and answers with whatever `answer` holds at that moment, so the
  // test can switch it to no partway through.
  const ProgressFn outer = [&](uint64_t done, uint64_t total, std::string_view current) {
    calls.push_back({done, total, std::string(current)});
    return answer;
  };
  // Base 10 and total 15: an inner done value d reaches the outer callback as min(10 + d, 15),
  // with total 15 whatever total the inner caller passes. So 3 gives 13, and 7 gives 17, which is
  // capped to 15.
  const OffsetProgress step(outer, 10, 15);
  EXPECT_TRUE(step(3, 999, "a"));
  EXPECT_TRUE(step(7, 999, "b"));  // 17 is capped at 15
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].done, 13u);
  EXPECT_EQ(calls[0].total, 15u);
  EXPECT_EQ(calls[0].current, "a");
  EXPECT_EQ(calls[1].done, 15u);

  answer = false;
  // Once the outer callback says no, the call returns false, and check turns the same answer into
  // a Cancelled error.
  EXPECT_FALSE(step(1, 0, "c"));
  EXPECT_EQ(step.check(1, "c").error(), ArchiveError::cancelled());

  // With an empty ProgressFn nothing is reported and nothing cancels, so both the call and check
  // succeed even past the cap.
  const ProgressFn none;
  const OffsetProgress silent(none, 10, 15);
  EXPECT_TRUE(silent(100, 0, "x"));
  EXPECT_TRUE(silent.check(100, "x").has_value());
}

class CancelCheckingReaderTest : public ::testing::Test {
 protected:
  // value() makes a failed open end the test instead of handing on an invalid file.
  platform::InputFile open(std::string_view content) {
    testing::write_file(dir_ / "input", content);
    return platform::real_file_system().open_input(dir_ / "input").value();
  }
  testing::TempFolder dir_;
};

TEST_F(CancelCheckingReaderTest, ChecksOnEvery512thReadWithTheBytesDelivered) {
  const std::string content = testing::random_bytes(600);
  auto file = open(content);
  std::vector<uint64_t> checks;
  CancelCheckingReader reader(file, [&](uint64_t delivered) {
    checks.push_back(delivered);
    return true;
  });
  std::string got;
  uint8_t byte;
  // Single-byte reads keep the count of reads equal to the count of bytes, so the check's argument
  // shows which bytes it counts.
  for (int i = 0; i < 511; ++i) {
    ASSERT_EQ(reader.read({&byte, 1}).value(), 1u);
    got.push_back(static_cast<char>(byte));
  }
  EXPECT_TRUE(checks.empty()) << "the 511th read makes no check";
  ASSERT_EQ(reader.read({&byte, 1}).value(), 1u);
  got.push_back(static_cast<char>(byte));
  ASSERT_EQ(checks.size(), 1u);
  EXPECT_EQ(checks[0], 511u) << "the 512th read checks with what was delivered before it";
  // Reads to the end of the file, where read returns 0. 600 bytes take 601 reads, so the next
  // check, at read 1024, never comes.
  for (;;) {
    const size_t n = reader.read({&byte, 1}).value();
    if (n == 0) break;
    got.push_back(static_cast<char>(byte));
  }
  EXPECT_EQ(got, content);
  EXPECT_EQ(reader.delivered(), content.size());
  EXPECT_FALSE(reader.cancelled());
}

TEST_F(CancelCheckingReaderTest, ANoFailsThisAndEveryLaterRead) {
  auto file = open(std::string(100'000, 'x'));
  int checks = 0;
  CancelCheckingReader reader(file, [&](uint64_t) {
    ++checks;
    return false;
  });
  uint8_t buffer[16];
  // With 16-byte buffers, 511 reads take 8176 of the 100,000 bytes, so the file is far from its
  // end when the 512th read is refused.
  for (int i = 0; i < 511; ++i) ASSERT_TRUE(reader.read(buffer).has_value());
  const auto refused = reader.read(buffer);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), IoErrorKind::Interrupted);
  EXPECT_EQ(refused.error().text(), "cancelado");
  EXPECT_TRUE(reader.cancelled());
  // Later reads fail as well, and the check count below shows the callback is not called for them.
  EXPECT_FALSE(reader.read(buffer).has_value());
  EXPECT_EQ(checks, 1) << "one no is final: the callback is not asked again";
  EXPECT_EQ(error_message(ArchiveError(refused.error())), "Error de E/S: cancelado");
}

TEST_F(CancelCheckingReaderTest, MixedReadSizesDeliverTheFileInOrder) {
  const std::string content = testing::random_bytes(50'000, 7);
  auto file = open(content);
  // No callback is given, so only the delivery of bytes under mixed read sizes is tested.
  CancelCheckingReader reader(file, nullptr);
  std::string got;
  std::vector<uint8_t> buffer(20'000);
  // The sizes repeat in this order until a read returns 0. Reads of 3 and 10 bytes fall between
  // reads of thousands, so the byte order is checked across both kinds.
  const size_t sizes[] = {10, 8192, 3, 20'000, 100, 8192};
  size_t step = 0;
  for (;;) {
    const size_t want = sizes[step++ % std::size(sizes)];
    const size_t n = reader.read(std::span(buffer).first(want)).value();
    if (n == 0) break;
    got.append(reinterpret_cast<const char*>(buffer.data()), n);
  }
  EXPECT_EQ(got, content);
}

}  // namespace
}  // namespace morvek
