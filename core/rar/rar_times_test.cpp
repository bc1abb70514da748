// Entry times in every time zone: RAR 5 keeps UTC times (the library hands them over as
// local DOS times), RAR 3 keeps local DOS times, and an entry may carry no time at all.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "core/common/dos_time.h"
#include "core/rar/rar_extract.h"
#include "core/rar/rar_listing.h"
#include "core/rar/rar_test_support.h"

namespace morvek {
namespace {

using testing::copy_rar_fixture;
using testing::TempFolder;

int64_t expected_offset() {
  const char* text = std::getenv("MORVEK_EXPECTED_OFFSET");
  return text ? std::stoll(text) : 0;
}

// A whole-second time of day as a file time; `offset` is subtracted (local to UTC).
platform::FileTime at(int64_t year, unsigned month, unsigned day, int64_t hour, int64_t minute,
                      int64_t second, int64_t offset) {
  return platform::file_time_from_unix(days_from_civil(year, month, day) * 86400 + hour * 3600 +
                                       minute * 60 + second - offset);
}

TEST(RarTimes, ListingGivesTheEntryTimes) {
  TempFolder temp;
  // Stored as 09:53:33 UTC; DOS times count two seconds.
  const auto rar5 = list_rar(copy_rar_fixture(temp.path(), "rar5-times.rar"), "");
  ASSERT_TRUE(rar5.has_value());
  EXPECT_EQ(rar5->entries.at(0).modified, at(2011, 6, 12, 9, 53, 32, 0));

  // Stored as the local time 12:53:33 of whoever made it: read as local time here.
  const auto rar3 = list_rar(copy_rar_fixture(temp.path(), "rar3-solid.rar"), "");
  ASSERT_TRUE(rar3.has_value());
  EXPECT_EQ(rar3->entries.at(0).modified, at(2011, 6, 12, 12, 53, 32, expected_offset()));

  // No time stored at all.
  const auto none = list_rar(copy_rar_fixture(temp.path(), "rar5-solid.rar"), "");
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->entries.at(0).modified, std::nullopt);
}

TEST(RarTimes, ExtractedFilesGetTheEntryTime) {
  TempFolder temp;
  std::filesystem::create_directories(temp / "out");
  const auto stats = extract_rar(copy_rar_fixture(temp / "in", "rar5-times.rar"),
                                 ExtractMode::extract(temp / "out"), "", {});
  ASSERT_TRUE(stats.has_value()) << error_message(stats.error());
  struct stat st{};
  ASSERT_EQ(::stat((temp / "out" / "stest1.txt").c_str(), &st), 0);
  EXPECT_EQ(platform::file_time_from_unix(st.st_mtim.tv_sec, static_cast<uint32_t>(st.st_mtim.tv_nsec)),
            at(2011, 6, 12, 9, 53, 32, 0));
}

}  // namespace
}  // namespace morvek
