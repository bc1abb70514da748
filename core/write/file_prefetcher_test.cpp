/*
 * Exercises FilePrefetcher on real and fault-injecting file systems. A mixed list of files,
 * folders and missing paths must come back in list order under several thread and window limits.
 * Open and read failures must arrive with their own entry. A prefetcher dropped after taking none,
 * one or fifty entries must still return from its destructor. Each test builds its entries in a
 * TempFolder, makes the prefetcher over them and calls take with 0, 1, 2 and so on, as take
 * requires.
 */
#include "core/write/file_prefetcher.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/codec/stream_codec_test_util.h"
#include "tests/support/temp_folder.h"

namespace morvek {
namespace {

namespace fs = std::filesystem;
using morvek::testing::compressible_bytes;
using morvek::testing::quoted;
using morvek::testing::run_tool;
using morvek::testing::TempFolder;
using morvek::testing::write_file;
using Outcome = PrefetchedEntry::Outcome;

// Shared whole-file limit: a file of exactly 1000 bytes is still read whole, and one of 1001 bytes
// is Large.
constexpr uint64_t kWholeLimit = 1000;

// Every kind of entry, many times over, taken in order through windows far smaller than
// the list and from more threads than the window holds: each entry comes back as itself.
TEST(FilePrefetcher, HandsEveryEntryOverInOrderThroughTightWindows) {
  TempFolder dir;
  fs::create_directories(dir / "carpeta");
  // Pins the folder's last-write time so the Folder case can assert an exact value: 2021-01-01
  // 00:00:00 UTC is 1'609'459'200 seconds.
  ASSERT_EQ(run_tool("touch -d '2021-01-01 00:00:00 UTC' " + quoted(dir / "carpeta")), 0);
  struct Case {
    std::string name;
    std::string content;  // ignored for folders and missing files
    Outcome outcome;
  };
  const std::vector<Case> kinds = {
      {"vacio.txt", "", Outcome::Whole},
      {"uno.txt", "1", Outcome::Whole},
      {"justo.txt", compressible_bytes(kWholeLimit), Outcome::Whole},
      {"grande.txt", compressible_bytes(kWholeLimit + 1), Outcome::Large},
      {"falta.txt", "", Outcome::OpenFailed},
      {"carpeta", "", Outcome::Folder},
  };
  std::vector<InputEntry> entries;
  std::vector<const Case*> expected;
  // 40 rounds of the 6 kinds give 240 entries, far more than any window below.
  for (int round = 0; round < 40; ++round) {
    for (const Case& c : kinds) {
      std::string name = c.name;
      // Only files that must exist are written, each under a round prefix so every round has its
      // own files. The missing file and the folder keep one name, so the same path recurs 40
      // times.
      if (c.outcome == Outcome::Whole || c.outcome == Outcome::Large) {
        name = std::to_string(round) + c.name;
        write_file(dir / name, c.content);
      }
      // `expected` points into `kinds`, which is const and never resized, so the pointers stay
      // valid.
      entries.push_back({dir / name, name, c.outcome == Outcome::Folder});
      expected.push_back(&c);
    }
  }
  // 4 threads over a 3-entry window with 1500 bytes, below two full files; 2 threads over a
  // 1-entry, 1-byte window; and 8 threads over a loose window of 64 entries and a MiB.
  for (FilePrefetcher::Limits limits : {FilePrefetcher::Limits{4, kWholeLimit, 3, 1500},
                                        FilePrefetcher::Limits{2, kWholeLimit, 1, 1},
                                        FilePrefetcher::Limits{8, kWholeLimit, 64, 1 << 20}}) {
    SCOPED_TRACE(std::to_string(limits.threads) + " threads, window " +
                 std::to_string(limits.window_entries));
    // A fresh prefetcher for each limit set; it is destroyed, and its threads joined, at the end
    // of each loop round.
    FilePrefetcher prefetcher(entries, platform::real_file_system(), limits);
    for (size_t i = 0; i < entries.size(); ++i) {
      const Case& c = *expected[i];
      PrefetchedEntry found = prefetcher.take(i);
      ASSERT_EQ(found.outcome, c.outcome) << entries[i].name;
      switch (c.outcome) {
        case Outcome::Whole:
          EXPECT_EQ(found.size, c.content.size());
          EXPECT_EQ(std::string(found.data().begin(), found.data().end()), c.content);
          // Only positive, since these files were just written, not given a fixed time.
          EXPECT_GT(found.mtime, 0u);
          break;
        case Outcome::Large:
          EXPECT_EQ(found.size, c.content.size());
          EXPECT_EQ(found.length, 0u);  // left for the writer to read
          break;
        case Outcome::OpenFailed:
          ASSERT_TRUE(found.error.has_value());
          EXPECT_EQ(found.error->kind(), platform::IoErrorKind::NotFound);
          break;
        case Outcome::Folder:
          EXPECT_EQ(found.mtime, 1'609'459'200u);
          break;
        // StatFailed and ReadFailed are not expected from these real files.
        default:
          ADD_FAILURE();
      }
    }
  }
}

TEST(FilePrefetcher, FailuresOfOpenAndReadComeBackWithTheirEntry) {
  TempFolder dir;
  write_file(dir / "abierto.txt", "x");
  write_file(dir / "ilegible.txt", "y");
  write_file(dir / "bien.txt", "z");
  // Faults are keyed by path: the first file fails to open, the second fails on read, the third is
  // untouched.
  platform::FaultInjectingFileSystem faulty;
  faulty.fail_open(dir / "abierto.txt", platform::IoError::held_open(platform::kSharingViolationCode));
  faulty.fail_reads(dir / "ilegible.txt", platform::IoError::from_errno(EIO));
  const std::vector<InputEntry> entries = {{dir / "abierto.txt", "abierto.txt", false},
                                           {dir / "ilegible.txt", "ilegible.txt", false},
                                           {dir / "bien.txt", "bien.txt", false}};
  // 3 threads and an 8-entry window, so all three entries may be fetched at once, yet each result
  // must land at its own index.
  FilePrefetcher prefetcher(entries, faulty, {3, kWholeLimit, 8, 1 << 20});
  const PrefetchedEntry held = prefetcher.take(0);
  EXPECT_EQ(held.outcome, Outcome::OpenFailed);
  EXPECT_EQ(held.error->code(), platform::kSharingViolationCode);
  const PrefetchedEntry unreadable = prefetcher.take(1);
  EXPECT_EQ(unreadable.outcome, Outcome::ReadFailed);
  EXPECT_EQ(unreadable.error->code(), EIO);
  // A failed read hands back no bytes.
  EXPECT_EQ(unreadable.length, 0u);
  const PrefetchedEntry fine = prefetcher.take(2);
  EXPECT_EQ(fine.outcome, Outcome::Whole);
  EXPECT_EQ(fine.length, 1u);
}

// A writer that stops early (a cancel, a failure) drops the prefetcher with threads still
// busy or waiting for room: dropping it returns, whatever was taken before.
TEST(FilePrefetcher, DroppingItEarlyStopsItsThreads) {
  TempFolder dir;
  std::vector<InputEntry> entries;
  // 200 files of 500 bytes, each under the whole limit, so each is read whole. A 16-entry,
  // 2000-byte window soon leaves threads waiting for room.
  for (int i = 0; i < 200; ++i) {
    const std::string name = std::to_string(i) + ".txt";
    write_file(dir / name, compressible_bytes(500));
    entries.push_back({dir / name, name, false});
  }
  // Dropped before any take, after one, and midway; the test passes only if each destructor
  // returns.
  for (size_t taken : {0u, 1u, 50u}) {
    FilePrefetcher prefetcher(entries, platform::real_file_system(), {4, kWholeLimit, 16, 2000});
    for (size_t i = 0; i < taken; ++i) ASSERT_EQ(prefetcher.take(i).length, 500u);
  }
}

}  // namespace
}  // namespace morvek
