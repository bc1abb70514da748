/*
 * Tests plan_jobs on files in a temporary folder and through a fault-injecting file system. It
 * checks batch and large-job splits, storing by extension and by sample, skipped metadata
 * failures, folders and the byte total, and a table for has_compressed_extension. The `names`
 * helpers reduce plans to entry names, so whole lists and their order can be compared directly.
 */
#include "core/write/parallel.h"

#include <gtest/gtest.h>

#include "tests/support/temp_folder.h"

namespace morvek {
namespace {

constexpr uint64_t MiB = 1024 * 1024;

std::vector<std::string> names(const std::vector<InputEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.name);
  return out;
}

std::vector<std::vector<std::string>> names(const std::vector<std::vector<InputEntry>>& batches) {
  std::vector<std::vector<std::string>> out;
  for (const auto& b : batches) out.push_back(names(b));
  return out;
}

class PlanJobsTest : public ::testing::Test {
 protected:
  // A compressible file of `size` bytes that takes no disk space.
  InputEntry sparse(const std::string& name, uint64_t size) {
    // The holes of a sparse file read back as zeros, which shrink well, so the sample keeps these
    // files out of `stored` even with auto_store on.
    testing::make_sparse_file(dir_ / name, size);
    return {dir_ / name, name, false};
  }
  InputEntry file(const std::string& name, std::string_view content) {
    testing::write_file(dir_ / name, content);
    return {dir_ / name, name, false};
  }
  testing::TempFolder dir_;
};

TEST_F(PlanJobsTest, BatchesFollowTheLimits) {
  struct Case {
    std::vector<uint64_t> sizes_mib;
    uint64_t batch_limit;
    uint64_t large_threshold;
    std::vector<std::vector<std::string>> batches;
    std::vector<std::string> large;
  };
  // Traces: 20+20 MiB exceeds 32, so each file is alone. In the third case, 300 and 256 reach the
  // 256 MiB threshold and become large, 100 exceeds the limit alone, and 1 cannot join it. In the
  // fourth case, 8+8 fits exactly in 16, 20 starts a new batch, and 128 reaches its threshold.
  const Case cases[] = {
      {{20, 20, 20}, 32 * MiB, 256 * MiB, {{"f0"}, {"f1"}, {"f2"}}, {}},
      {{10, 10, 10, 10}, 32 * MiB, 256 * MiB, {{"f0", "f1", "f2"}, {"f3"}}, {}},
      {{300, 256, 100, 1}, 32 * MiB, 256 * MiB, {{"f2"}, {"f3"}}, {"f0", "f1"}},
      {{8, 8, 20, 128}, 16 * MiB, 128 * MiB, {{"f0", "f1"}, {"f2"}}, {"f3"}},
  };
  for (const auto& c : cases) {
    std::vector<InputEntry> entries;
    uint64_t sum = 0;
    for (size_t i = 0; i < c.sizes_mib.size(); ++i) {
      entries.push_back(sparse("f" + std::to_string(i), c.sizes_mib[i] * MiB));
      sum += c.sizes_mib[i] * MiB;
    }
    // auto_store is on, yet `stored` must stay empty because every sample compresses.
    const auto plan = plan_jobs(entries, c.batch_limit, c.large_threshold, true);
    ASSERT_TRUE(plan.has_value());
    EXPECT_EQ(names(plan->batches), c.batches);
    EXPECT_EQ(names(plan->large), c.large);
    EXPECT_TRUE(plan->stored.empty());
    // The total counts every planned file, large ones included.
    EXPECT_EQ(plan->total, sum);
  }
}

TEST_F(PlanJobsTest, KnownExtensionsAreStoredWithoutOpening) {
  // The planner would sample these if it opened them: injected open failures would then
  // make them count as compressible and land in a batch.
  platform::FaultInjectingFileSystem fs;
  std::vector<InputEntry> entries = {
      file("foto.JPG", std::string(10'000, 'a')),   // listed extension, any case
      file("foto.jpg", std::string(3'000, 'a')),    // too small to consider
      file("a.tar.gz", std::string(5'000, 'a')),    // last extension gz
      file(".zip", std::string(5'000, 'a')),        // a leading dot is no extension
  };
  // Every open fails, so any file that got sampled would be called compressible.
  for (const auto& e : entries) fs.fail_open(e.path, platform::IoError::from_errno(EIO));
  const auto plan = plan_jobs(entries, 32 * MiB, 256 * MiB, true, fs);
  ASSERT_TRUE(plan.has_value());
  // "foto.jpg" is below 4096 bytes and is never considered. ".zip" has no extension, so it is
  // sampled, and its failed open makes it compressible.
  EXPECT_EQ(names(plan->stored), (std::vector<std::string>{"foto.JPG", "a.tar.gz"}));
  EXPECT_EQ(names(plan->batches), (std::vector<std::vector<std::string>>{{"foto.jpg", ".zip"}}));
}

TEST_F(PlanJobsTest, TheSampleDecidesForOtherFiles) {
  // A repeated sentence shrinks far below 97%, while random bytes do not.
  std::string text;
  while (text.size() < MiB) text += "Morvek packs files and folders into archives. ";
  const std::vector<InputEntry> entries = {
      file("datos.bin", testing::random_bytes(MiB)),
      file("texto.txt", text),
  };
  auto plan = plan_jobs(entries, 32 * MiB, 256 * MiB, true);
  ASSERT_TRUE(plan.has_value());
  EXPECT_EQ(names(plan->stored), (std::vector<std::string>{"datos.bin"}));
  EXPECT_EQ(names(plan->batches), (std::vector<std::vector<std::string>>{{"texto.txt"}}));

  // Without automatic storing nothing is sampled or stored.
  plan = plan_jobs(entries, 32 * MiB, 256 * MiB, false);
  ASSERT_TRUE(plan.has_value());
  EXPECT_TRUE(plan->stored.empty());
  EXPECT_EQ(names(plan->batches),
            (std::vector<std::vector<std::string>>{{"datos.bin", "texto.txt"}}));
}

TEST_F(PlanJobsTest, FailingMetadataIsSkippedOrEndsThePlan) {
  platform::FaultInjectingFileSystem fs;
  // "vanished.txt" is never created, so its metadata fails as not found; the skip list uses the
  // entry name, "sel/vanished.txt".
  std::vector<InputEntry> entries = {
      file("a.txt", "aaaa"),
      {dir_ / "vanished.txt", "sel/vanished.txt", false},
      file("locked.txt", "bb"),
      file("held.txt", "cc"),
  };
  fs.fail_metadata(dir_ / "locked.txt", platform::IoError::from_errno(EACCES));
  fs.fail_metadata(dir_ / "held.txt", platform::IoError::held_open(platform::kLockViolationCode));
  auto plan = plan_jobs(entries, 32 * MiB, 256 * MiB, true, fs);
  ASSERT_TRUE(plan.has_value());
  // Skips are recorded in entry order, each with its user-facing reason.
  EXPECT_EQ(plan->skipped, (std::vector<SkippedFile>{
                               {"sel/vanished.txt", "ya no existe"},
                               {"locked.txt", "sin permiso de lectura"},
                               {"held.txt", "lo tiene abierto otro programa"},
                           }));
  EXPECT_EQ(names(plan->batches), (std::vector<std::vector<std::string>>{{"a.txt"}}));
  // Only "aaaa" from a.txt is planned, so the total is 4.
  EXPECT_EQ(plan->total, 4u);

  // This failure is not one the skip rule absorbs, so the whole plan fails with it.
  fs.fail_metadata(dir_ / "a.txt", platform::IoError::from_errno(ENAMETOOLONG));
  plan = plan_jobs(entries, 32 * MiB, 256 * MiB, true, fs);
  ASSERT_FALSE(plan.has_value());
  EXPECT_EQ(plan.error(), ArchiveError(platform::IoError::from_errno(ENAMETOOLONG)));
}

TEST_F(PlanJobsTest, FoldersOnlyGiveATotalOfOne) {
  // Folders are not looked up on disk, so both may share one existing path.
  const std::vector<InputEntry> entries = {{dir_.path(), "a", true}, {dir_.path(), "a/b", true}};
  const auto plan = plan_jobs(entries, 32 * MiB, 256 * MiB, true);
  ASSERT_TRUE(plan.has_value());
  EXPECT_EQ(names(plan->dirs), (std::vector<std::string>{"a", "a/b"}));
  EXPECT_EQ(plan->total, 1u);
  EXPECT_TRUE(plan->batches.empty());
}

TEST(CompressedExtension, Table) {
  struct Case {
    std::string_view name;
    bool compressed;
  };
  // "x." has an empty extension and ".zip" none at all; "x.tar" is simply not listed.
  const Case cases[] = {
      {"a.zip", true},  {"A.PDF", true},     {"x.woff2", true}, {"x.tar.gz", true},
      {".zip", false},  {"notas.txt", false}, {"noext", false}, {"x.", false},
      {"x.docx", true}, {"x.jpeg", true},    {"x.tar", false},
  };
  for (const auto& c : cases) EXPECT_EQ(has_compressed_extension(c.name), c.compressed) << c.name;
}

}  // namespace
}  // namespace morvek
