/*
 * Exercises compress_zip end to end: each test builds inputs in a TempFolder, compresses them,
 * then reopens the output with the project's zip reader and with external tools (7zz, bsdtar,
 * unzip, python3). The checks cover the returned stats, entry order, modes, encryption and salts,
 * the exact sequence of progress calls, cancellation, and that no ".parte" file is left behind.
 * Recorder captures or refuses progress calls. HeldFileSystem blocks one file's open, which
 * freezes a worker while its part file exists, so concurrent runs and a swapped part can be
 * staged. The last test covers local_zip_time.
 */
#include "core/write/zip_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <set>
#include <thread>

#include "core/write/zip_workers.h"
#include "core/zip/zip_format.h"
#include "core/zip/zip_reader.h"
#include "core/zip/zip_test_support.h"
#include "platform/system_info.h"
#include "tests/support/run_tool.h"
#include "tests/support/temp_folder.h"

namespace morvek {
namespace {

using morvek::testing::make_sparse_file;
using morvek::testing::random_bytes;
using morvek::testing::read_file;
using morvek::testing::TempFolder;
using morvek::testing::write_file;
using zip::testing::read_entry;
using morvek::testing::run_tool;

// One password serves both the writer and the tools, which receive it as "-p" followed by the
// password.
constexpr const char* kPassword = "clave-secreta";

// One progress call's arguments; the name is copied into a string because the string_view does not
// outlive the call.
struct Call {
  uint64_t done;
  uint64_t total;
  std::string name;
};

// Records every progress call; answers no from call number `stop_at` on (1-based).
struct Recorder {
  std::vector<Call> calls;
  // SIZE_MAX never refuses. With stop_at = 1, the first call pushes, size 1 < 1 is false, and it
  // answers no.
  size_t stop_at = SIZE_MAX;
  // The lambda captures `this`, so the Recorder must outlive every run that uses the returned
  // function.
  ProgressFn fn() {
    return [this](uint64_t done, uint64_t total, std::string_view name) {
      calls.push_back({done, total, std::string(name)});
      return calls.size() < stop_at;
    };
  }
};

// src/ with folders, empty and small text files, an incompressible file that is stored,
// and three 12 MiB sparse files that make two batches.
std::vector<InputEntry> make_inputs(const TempFolder& temp) {
  const auto src = temp / "src";
  std::string text;
  // 500 numbered lines of text; b.txt is this twice over, so a.txt's size appears three times in
  // bytes_in.
  for (int i = 0; i < 500; ++i) text += "una línea de texto " + std::to_string(i) + "\n";
  write_file(src / "docs" / "a.txt", text);
  write_file(src / "docs" / "vacío.txt", "");
  write_file(src / "docs" / "sub" / "b.txt", text + text);
  write_file(src / "foto.bin", random_bytes(10'000));
  std::filesystem::create_directories(src / "empty");
  // 3 × 12 MiB = 36 MiB exceeds kZipBatchLimit (32 MiB), so they cannot share one batch, yet each
  // stays below kZipLargeFileThreshold.
  for (int i = 0; i < 3; ++i) make_sparse_file(src / "big" / ("z" + std::to_string(i)), 12 << 20);
  auto inputs = collect_inputs({src});
  // EXPECT rather than ASSERT, since gtest's ASSERT macros only compile in functions returning
  // void.
  EXPECT_TRUE(inputs.has_value());
  return *inputs;
}

// Matches the ".parte" marker of "<output name>.parteN.<random>.tmp" in this one folder only,
// without descending into subfolders.
std::vector<std::filesystem::path> leftover_parts(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> parts;
  for (const auto& item : std::filesystem::directory_iterator(folder)) {
    if (item.path().filename().string().find(".parte") != std::string::npos) parts.push_back(item.path());
  }
  return parts;
}

// label becomes the suffix of each instantiated test's name.
struct LevelCase {
  const char* label;
  CompressionLevel level;
  bool password;
};

class CompressZipLevels : public ::testing::TestWithParam<LevelCase> {};

TEST_P(CompressZipLevels, PeersAndOurReaderAcceptTheArchive) {
  const LevelCase& c = GetParam();
  TempFolder temp;
  const auto inputs = make_inputs(temp);
  const auto output = temp / "out.zip";
  Recorder recorder;
  const std::optional<std::string> password = c.password ? std::optional<std::string>(kPassword) : std::nullopt;
  auto stats = compress_zip(inputs, output, c.level, password, recorder.fn());
  ASSERT_TRUE(stats.has_value()) << error_message(stats.error());

  EXPECT_EQ(stats->output, output);
  // Five folders: src, docs, sub, empty, big.
  EXPECT_EQ(stats->dirs, 5u);  // src, docs, sub, empty, big
  // Seven files: a.txt, vacío.txt, b.txt, foto.bin, z0, z1, z2.
  EXPECT_EQ(stats->files, 7u);
  // 36 MiB of sparse files, 10,000 random bytes, a.txt plus b.txt (twice a.txt) and an empty file:
  // three times a.txt in text.
  EXPECT_EQ(stats->bytes_in, 36u * 1024 * 1024 + 10'000 + read_file(temp / "src/docs/a.txt").size() * 3);
  // bytes_out was measured through the temporary file's descriptor before the rename, so it must
  // equal the final file's size.
  EXPECT_EQ(stats->bytes_out, std::filesystem::file_size(output));
  EXPECT_TRUE(stats->skipped.empty());
  ASSERT_FALSE(recorder.calls.empty());
  const Call& last = recorder.calls.back();
  // The final call reports (total, total, "").
  EXPECT_EQ(last.done, last.total);
  EXPECT_EQ(last.name, "");
  EXPECT_TRUE(leftover_parts(temp.path()).empty());

  std::vector<std::string> seven = {"7zz", "t", output.string()};
  // Inserted before the path, giving "7zz t -p<password> <path>".
  if (c.password) seven.insert(seven.begin() + 2, std::string("-p") + kPassword);
  auto tested = run_tool(seven);
  EXPECT_EQ(tested.exit_code, 0) << tested.output;
  auto listed = run_tool({"bsdtar", "-tf", output.string()});
  EXPECT_EQ(listed.exit_code, 0) << listed.output;
  // Only the unencrypted archives go to unzip and Python, since the encrypted ones use AES
  // entries, which Python's zipfile module does not decrypt.
  if (!c.password) {
    auto unzip = run_tool({"unzip", "-t", output.string()});
    EXPECT_EQ(unzip.exit_code, 0) << unzip.output;
    // Entry names are relative to temp (src/...), so each non-folder entry is compared with the
    // file at temp/<name>.
    auto python = run_tool({"python3", "-c",
                            "import sys, zipfile, os\n"
                            "z = zipfile.ZipFile(sys.argv[1])\n"
                            "for i in z.infolist():\n"
                            "    if not i.is_dir():\n"
                            "        assert z.read(i) == open(os.path.join(sys.argv[2], i.filename), 'rb').read(), i.filename\n",
                            output.string(), temp.path().string()});
    EXPECT_EQ(python.exit_code, 0) << python.output;
  }

  auto archive = zip::ZipArchive::open_file(output);
  ASSERT_TRUE(archive.has_value());
  // 12 = 5 folders + 7 files.
  ASSERT_EQ(archive->size(), 12u);
  // Folders, then the stored file (without automatic storing at Store: a batch file), then
  // the batches in the order they finished.
  for (size_t i = 0; i < 5; ++i) EXPECT_TRUE(archive->entry(i).is_dir()) << archive->entry(i).name;
  // At Store, foto.bin goes into a batch, and its position then depends on the order in which
  // parts finish.
  if (c.level != CompressionLevel::Store) {
    EXPECT_EQ(archive->entry(5).name, "src/foto.bin");
    EXPECT_EQ(archive->entry(5).compression, zip::kMethodStored);
  }
  for (size_t i = 0; i < archive->size(); ++i) {
    const zip::ZipEntry& e = archive->entry(i);
    if (e.is_dir()) {
      EXPECT_FALSE(e.encrypted());
      // The upper 16 bits of external_attributes carry the Unix mode: 040755 for folders, 0100644
      // for files.
      EXPECT_EQ(e.external_attributes >> 16, 040755u);
      continue;
    }
    EXPECT_EQ(e.external_attributes >> 16, 0100644u);
    // With a password, the method field holds the AES marker while `compression` keeps the real
    // method; without one, the two agree.
    EXPECT_EQ(e.method, c.password ? zip::kMethodAes : e.compression) << e.name;
    if (c.level == CompressionLevel::Store) {
      EXPECT_EQ(e.compression, zip::kMethodStored) << e.name;
    }
    const auto source = temp / e.name;
    auto content = read_entry(*archive, i, password ? std::optional<std::string_view>(*password) : std::nullopt);
    ASSERT_TRUE(content.has_value()) << e.name << ": " << error_message(content.error());
    EXPECT_TRUE(*content == read_file(source)) << e.name;
  }
}

// Each of the four levels, with and without a password.
INSTANTIATE_TEST_SUITE_P(
    Levels, CompressZipLevels,
    ::testing::Values(LevelCase{"Store", CompressionLevel::Store, false},
                      LevelCase{"Fast", CompressionLevel::Fast, false},
                      LevelCase{"Balanced", CompressionLevel::Balanced, false},
                      LevelCase{"Max", CompressionLevel::Max, false},
                      LevelCase{"StorePassword", CompressionLevel::Store, true},
                      LevelCase{"FastPassword", CompressionLevel::Fast, true},
                      LevelCase{"BalancedPassword", CompressionLevel::Balanced, true},
                      LevelCase{"MaxPassword", CompressionLevel::Max, true}),
    [](const auto& param_info) { return std::string(param_info.param.label); });

// With a password, many stored files (their keys derived ahead) and a batch of 600 small
// files (cut into several jobs): every entry opens with the password, 7zz accepts the
// archive, no two entries share a salt, and no part file stays.
TEST(CompressZip, ManyEncryptedFilesEachGetTheirOwnSalt) {
  TempFolder temp;
  const auto src = temp / "src";
  // 30 files of random bytes, written directly as stored files; with more than one direct file and
  // more than one processor, their keys are derived ahead.
  for (int i = 0; i < 30; ++i) write_file(src / "gz" / ("f" + std::to_string(i) + ".gz"), random_bytes(5000, i));
  // 600 small files in one batch; with a password it is cut into jobs of at most 256 files: 256 +
  // 256 + 88, three parts.
  for (int i = 0; i < 600; ++i) write_file(src / "txt" / ("t" + std::to_string(i) + ".txt"), "texto " + std::to_string(i));
  auto inputs = collect_inputs({src});
  ASSERT_TRUE(inputs.has_value());
  const auto output = temp / "out.zip";
  // An empty ProgressFn: the run must work with no callback.
  auto stats = compress_zip(*inputs, output, CompressionLevel::Balanced, std::string(kPassword), {});
  ASSERT_TRUE(stats.has_value()) << error_message(stats.error());
  EXPECT_EQ(stats->files, 630u);
  EXPECT_TRUE(leftover_parts(temp.path()).empty());
  auto tested = run_tool({"7zz", "t", std::string("-p") + kPassword, output.string()});
  EXPECT_EQ(tested.exit_code, 0) << tested.output;

  auto archive = zip::ZipArchive::open_file(output);
  ASSERT_TRUE(archive.has_value());
  std::set<std::string> salts;
  size_t files = 0;
  for (size_t i = 0; i < archive->size(); ++i) {
    const zip::ZipEntry& e = archive->entry(i);
    if (e.is_dir()) continue;
    ++files;
    auto content = read_entry(*archive, i, kPassword);
    ASSERT_TRUE(content.has_value()) << e.name << ": " << error_message(content.error());
    EXPECT_TRUE(*content == read_file(temp / e.name)) << e.name;
    auto span = archive->locate(i);
    ASSERT_TRUE(span.has_value());
    // With AES-256 the salt is 16 bytes and opens each entry's data, so reading 16 bytes at
    // data_offset yields it.
    std::string salt(16, '\0');
    ASSERT_TRUE(archive->source().read_at(span->data_offset, std::span(reinterpret_cast<uint8_t*>(salt.data()), 16)));
    salts.insert(salt);
  }
  EXPECT_EQ(files, 630u);
  // Equal sizes mean that no two of the 630 entries repeat a salt, whether derived ahead or in a
  // worker.
  EXPECT_EQ(salts.size(), files);
}

TEST(CompressZip, LargeFilesAreWrittenBeforeTheBatches) {
  TempFolder temp;
  // The test relies on a file of exactly the threshold size counting as large, and so being
  // written by the calling thread before any batch, although it is listed second.
  make_sparse_file(temp / "grande.img", kZipLargeFileThreshold);
  write_file(temp / "small.txt", "pequeño");
  const std::vector<InputEntry> inputs = {{temp / "small.txt", "small.txt", false},
                                          {temp / "grande.img", "grande.img", false}};
  auto stats = compress_zip(inputs, temp / "out.zip", CompressionLevel::Fast, std::string(kPassword), {});
  ASSERT_TRUE(stats.has_value()) << error_message(stats.error());
  auto archive = zip::ZipArchive::open_file(temp / "out.zip");
  ASSERT_TRUE(archive.has_value());
  ASSERT_EQ(archive->size(), 2u);
  EXPECT_EQ(archive->entry(0).name, "grande.img");
  // A large file takes the level's options, Deflate at Fast; it is not stored.
  EXPECT_EQ(archive->entry(0).compression, zip::kMethodDeflate);
  EXPECT_EQ(archive->entry(1).name, "small.txt");
  auto tested = run_tool({"7zz", "t", std::string("-p") + kPassword, (temp / "out.zip").string()});
  EXPECT_EQ(tested.exit_code, 0) << tested.output;
}

TEST(CompressZip, FoldersOnlyReportEachFolderAndStartNoWorker) {
  TempFolder temp;
  std::filesystem::create_directories(temp / "a" / "b");
  // The second name already ends in '/' and the first does not; progress receives the raw names,
  // while the archive gets exactly one trailing slash on each.
  const std::vector<InputEntry> inputs = {{temp / "a", "a", true}, {temp / "a" / "b", "a/b/", true}};
  Recorder recorder;
  auto stats = compress_zip(inputs, temp / "out.zip", CompressionLevel::Balanced, std::nullopt, recorder.fn());
  ASSERT_TRUE(stats.has_value());
  // Two folder calls and the final call.
  ASSERT_EQ(recorder.calls.size(), 3u);
  EXPECT_EQ(recorder.calls[0].name, "a");
  EXPECT_EQ(recorder.calls[1].name, "a/b/");
  for (size_t i = 0; i < 2; ++i) {
    // Folders are reported at done 0; the plan's total is 1 here, although no file bytes exist.
    EXPECT_EQ(recorder.calls[i].done, 0u);
    EXPECT_EQ(recorder.calls[i].total, 1u);
  }
  EXPECT_EQ(recorder.calls[2].done, 1u);
  EXPECT_EQ(recorder.calls[2].name, "");
  auto archive = zip::ZipArchive::open_file(temp / "out.zip");
  ASSERT_TRUE(archive.has_value());
  EXPECT_EQ(archive->entry(0).name, "a/");
  EXPECT_EQ(archive->entry(1).name, "a/b/");  // no second '/'
}

// Only empty files: zero bytes read, yet the final call reads (1, 1), never (0, 0).
TEST(CompressZip, EmptyFilesOnlyEndWithOneOfOne) {
  TempFolder temp;
  write_file(temp / "e1", "");
  write_file(temp / "e2", "");
  Recorder recorder;
  auto stats = compress_zip({{temp / "e1", "e1", false}, {temp / "e2", "e2", false}}, temp / "out.zip",
                            CompressionLevel::Max, std::nullopt, recorder.fn());
  ASSERT_TRUE(stats.has_value());
  EXPECT_EQ(stats->files, 2u);
  ASSERT_FALSE(recorder.calls.empty());
  EXPECT_EQ(recorder.calls.back().done, 1u);
  EXPECT_EQ(recorder.calls.back().total, 1u);
}

TEST(CompressZip, UnopenableInputsAreSkippedWithTheirReasons) {
  TempFolder temp;
  write_file(temp / "gone.txt", "x");
  write_file(temp / "locked.txt", "x");
  write_file(temp / "secret.jpg", random_bytes(5000));  // stored: written by the calling thread
  write_file(temp / "ok.txt", "bien");
  platform::FaultInjectingFileSystem fs;
  // Open failures mapped to the skip rule: ENOENT is vanished, a sharing violation is held open,
  // EACCES is no permission.
  fs.fail_open(temp / "gone.txt", platform::IoError::from_errno(ENOENT));
  fs.fail_open(temp / "locked.txt", platform::IoError::held_open(platform::kSharingViolationCode));
  fs.fail_open(temp / "secret.jpg", platform::IoError::from_errno(EACCES));
  const std::vector<InputEntry> inputs = {{temp / "gone.txt", "gone.txt", false},
                                          {temp / "locked.txt", "locked.txt", false},
                                          {temp / "secret.jpg", "secret.jpg", false},
                                          {temp / "ok.txt", "ok.txt", false}};
  // No progress callback, and the fault-injecting file system passed last.
  auto stats = compress_zip(inputs, temp / "out.zip", CompressionLevel::Balanced, std::nullopt, {}, fs);
  ASSERT_TRUE(stats.has_value()) << error_message(stats.error());
  // Only ok.txt gets through.
  EXPECT_EQ(stats->files, 1u);
  // secret.jpg comes first: the calling thread writes stored files before the workers run, and the
  // workers' skips are appended afterwards in batch order.
  const std::vector<SkippedFile> expected = {{"secret.jpg", std::string(kReasonNoPermission)},
                                             {"gone.txt", std::string(kReasonVanished)},
                                             {"locked.txt", std::string(kReasonHeldOpen)}};
  EXPECT_EQ(stats->skipped, expected);
  auto archive = zip::ZipArchive::open_file(temp / "out.zip");
  ASSERT_TRUE(archive.has_value());
  ASSERT_EQ(archive->size(), 1u);
  EXPECT_EQ(archive->entry(0).name, "ok.txt");
}

// A read failure, unlike an open failure, is never skipped: EIO ends the run with Io and its code,
// in either phase.
TEST(CompressZip, ReadFailuresEndTheRunWithIo) {
  TempFolder temp;
  write_file(temp / "direct.jpg", random_bytes(5000));
  write_file(temp / "batch.txt", "texto");
  // The same two inputs run twice: first the directly written stored file fails, then the batch
  // file.
  for (const char* failing : {"direct.jpg", "batch.txt"}) {
    platform::FaultInjectingFileSystem fs;
    fs.fail_reads(temp / failing, platform::IoError::from_errno(EIO));
    auto stats = compress_zip({{temp / "direct.jpg", "direct.jpg", false}, {temp / "batch.txt", "batch.txt", false}},
                              temp / "out.zip", CompressionLevel::Fast, std::nullopt, {}, fs);
    ASSERT_FALSE(stats.has_value()) << failing;
    EXPECT_EQ(stats.error().kind(), ErrorKind::Io) << failing;
    EXPECT_EQ(stats.error().io()->code(), EIO) << failing;
    EXPECT_TRUE(leftover_parts(temp.path()).empty()) << failing;
  }
}

TEST(CompressZip, CancellingAtAnyCallLeavesNoPartFile) {
  TempFolder temp;
  const auto inputs = make_inputs(temp);
  Recorder full;
  // A full run first, to count how many calls a complete run makes.
  ASSERT_TRUE(compress_zip(inputs, temp / "out.zip", CompressionLevel::Fast, std::nullopt, full.fn()).has_value());
  for (size_t stop_at = 1; stop_at <= full.calls.size(); ++stop_at) {
    Recorder recorder;
    recorder.stop_at = stop_at;
    auto stats = compress_zip(inputs, temp / "out.zip", CompressionLevel::Fast, std::nullopt, recorder.fn());
    // The worker phase asks at its own pace, so a late stop may miss the run's end.
    if (stats.has_value()) {
      // Success means the refusing call never came, so fewer calls were made than stop_at.
      EXPECT_LT(recorder.calls.size(), stop_at);
      continue;
    }
    EXPECT_EQ(stats.error().kind(), ErrorKind::Cancelled) << stop_at;
    // After a no, no further call is made: exactly stop_at calls.
    EXPECT_EQ(recorder.calls.size(), stop_at) << "asked again after a no";
    EXPECT_TRUE(leftover_parts(temp.path()).empty()) << stop_at;
  }
}

// A part is copied into the output with a progress call per MiB (named after its last
// entry), so a large stored part can be cancelled while it is merged.
TEST(CompressZip, MergingAPartAsksEveryMebibyteAndCanBeCancelled) {
  TempFolder temp;
  // 3 MiB of random bytes at Store lands in a batch, so it reaches the output by merging a part.
  write_file(temp / "grande.bin", random_bytes(3u << 20, 9));
  const std::vector<InputEntry> inputs = {{temp / "grande.bin", "grande.bin", false}};
  Recorder full;
  ASSERT_TRUE(compress_zip(inputs, temp / "out.zip", CompressionLevel::Store, std::nullopt, full.fn())
                  .has_value());
  size_t merge_calls = 0;
  for (const Call& call : full.calls) merge_calls += call.name == "grande.bin" ? 1 : 0;
  EXPECT_GE(merge_calls, 4u);  // three MiB copied, then the call after the merge

  size_t seen = 0;
  const ProgressFn stop_in_merge = [&](uint64_t, uint64_t, std::string_view name) {
    // The first call naming grande.bin is answered yes and the second no, so the run stops in the
    // middle of copying the part.
    return name != "grande.bin" || ++seen < 2;
  };
  const auto stopped = compress_zip(inputs, temp / "out.zip", CompressionLevel::Store, std::nullopt,
                                    stop_in_merge);
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().kind(), ErrorKind::Cancelled);
  // Exactly two such calls: none after the refusal.
  EXPECT_EQ(seen, 2u);
  EXPECT_TRUE(leftover_parts(temp.path()).empty());
}

// "<name>: <content>" of an archive's one entry.
std::string only_entry(const std::filesystem::path& path) {
  const auto archive = zip::ZipArchive::open_file(path);
  // A distinct text for failures keeps EXPECT_EQ messages readable.
  if (!archive || archive->size() != 1) return "not an archive of one entry";
  const auto content = read_entry(*archive, 0);
  return archive->entry(0).name + ": " + (content ? *content : error_message(content.error()));
}

// Part files left by a crash of an older version (fixed names) or by anyone else are
// neither in the way nor touched.
TEST(CompressZip, LeftoverPartFilesNeitherBlockNorChange) {
  TempFolder temp;
  write_file(temp / "a.txt", "contenido");
  // Both names carry the ".parte" marker: one with a random-looking suffix, one without a suffix;
  // the run must neither use nor remove them.
  const std::vector<std::string> leftovers = {"out.zip.parte0.0123456789abcdef.tmp",
                                              "out.zip.parte0.tmp"};
  for (const std::string& name : leftovers) write_file(temp / name, "ajeno " + name);
  auto stats = compress_zip({{temp / "a.txt", "a.txt", false}}, temp / "out.zip",
                            CompressionLevel::Balanced, std::nullopt, {});
  ASSERT_TRUE(stats.has_value()) << error_message(stats.error());
  EXPECT_EQ(only_entry(temp / "out.zip"), "a.txt: contenido");
  std::vector<std::string> parts;
  for (const auto& part : leftover_parts(temp.path())) parts.push_back(part.filename().string());
  // Directory order is unspecified; the expected list is already sorted, since '0' sorts before
  // 't'.
  std::sort(parts.begin(), parts.end());
  EXPECT_EQ(parts, leftovers);
  for (const std::string& name : leftovers) EXPECT_EQ(read_file(temp / name), "ajeno " + name);
}

// The real file system, except that opening one file waits until it is let go.
class HeldFileSystem final : public platform::FileSystem {
 public:
  explicit HeldFileSystem(std::filesystem::path held) : held_(std::move(held)) {}
  void let_go() { released_.set_value(); }
  std::expected<platform::FileInfo, platform::IoError> metadata(
      const std::filesystem::path& path, platform::FollowLinks follow) const override {
    return platform::real_file_system().metadata(path, follow);
  }
  std::expected<std::vector<platform::DirEntry>, platform::IoError> read_dir(
      const std::filesystem::path& path) const override {
    return platform::real_file_system().read_dir(path);
  }
  std::expected<platform::InputFile, platform::IoError> open_input(
      const std::filesystem::path& path) const override {
    // Any thread opening the held path blocks until let_go; every other call passes straight to
    // the real file system.
    if (path == held_) release_.wait();
    return platform::real_file_system().open_input(path);
  }

 private:
  std::filesystem::path held_;
  std::promise<void> released_;
  // Declared after released_, so the promise already exists when its future is taken; shared so
  // that several waiters could block on it.
  std::shared_future<void> release_ = released_.get_future().share();
};

TEST(CompressZip, TwoCompressesToOneOutputAtOnceDoNotCollide) {
  TempFolder temp;
  write_file(temp / "a.txt", "primero");
  write_file(temp / "b.txt", "segundo");
  // The first one holds its part file open while the second one runs whole.
  HeldFileSystem held(temp / "a.txt");
  // Preset to an error, so a run that never assigned its result shows as a failure.
  Result<OperationStats> first = std::unexpected(ArchiveError::cancelled());
  std::thread running([&] {
    first = compress_zip({{temp / "a.txt", "a.txt", false}}, temp / "out.zip",
                         CompressionLevel::Balanced, std::nullopt, {}, held);
  });
  while (leftover_parts(temp.path()).empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The second run completes while the first run's part still exists, so their part names must
  // differ.
  const auto second = compress_zip({{temp / "b.txt", "b.txt", false}}, temp / "out.zip",
                                   CompressionLevel::Balanced, std::nullopt, {});
  held.let_go();
  running.join();
  ASSERT_TRUE(second.has_value()) << error_message(second.error());
  ASSERT_TRUE(first.has_value()) << error_message(first.error());
  // The first one finished last: its archive is the one in place.
  EXPECT_EQ(only_entry(temp / "out.zip"), "a.txt: primero");
  EXPECT_TRUE(leftover_parts(temp.path()).empty());
}

// Whoever may write in the output's folder puts a link to a private zip in place of a part
// file while it is written: the part is merged from what its worker wrote, and the link
// and the private zip are left alone.
TEST(CompressZip, APartSwappedForALinkIsMergedFromWhatItsWorkerWrote) {
  TempFolder temp;
  std::vector<InputEntry> inputs;
  std::set<std::string> names;
  // 300 files without a password are never cut, so they form one job and a single part file.
  for (int i = 0; i < 300; ++i) {
    const std::string name = "f" + std::to_string(i) + ".txt";
    write_file(temp / "src" / name, "contenido " + name);
    inputs.push_back({temp / "src" / name, name, false});
    names.insert(name);
  }
  write_file(temp / "secreto.txt", "privado");
  ASSERT_TRUE(compress_zip({{temp / "secreto.txt", "secreto.txt", false}}, temp / "privado.zip",
                           CompressionLevel::Balanced, std::nullopt, {})
                  .has_value());
  // privado.zip's bytes, kept to prove later that it was never written.
  const std::string secret = read_file(temp / "privado.zip");
  std::filesystem::create_directories(temp / "out");

  // The worker waits before its last file until the part has been swapped.
  HeldFileSystem held(inputs.back().path);
  std::filesystem::path swapped;
  // Runs on the calling thread during the worker phase; on the first call that finds a part, it
  // moves the part aside, puts a link to privado.zip under the part's name, and frees the worker.
  const ProgressFn swap_part = [&](uint64_t, uint64_t, std::string_view) {
    const auto parts = leftover_parts(temp / "out");
    if (swapped.empty() && !parts.empty()) {
      swapped = parts.front();
      // The worker's descriptor still refers to the moved file, which the merge must read.
      std::filesystem::rename(swapped, temp / "out" / "apartado");
      std::filesystem::create_symlink(temp / "privado.zip", swapped);
      held.let_go();
    }
    return true;
  };
  auto stats = compress_zip(inputs, temp / "out" / "out.zip", CompressionLevel::Balanced,
                            std::nullopt, swap_part, held);
  ASSERT_TRUE(stats.has_value()) << error_message(stats.error());
  EXPECT_EQ(stats->files, 300u);
  const auto archive = zip::ZipArchive::open_file(temp / "out" / "out.zip");
  ASSERT_TRUE(archive.has_value());
  std::set<std::string> written;
  for (const auto& entry : archive->entries()) written.insert(entry.name);
  // Exactly the 300 names, so nothing from privado.zip (secreto.txt) got in.
  EXPECT_EQ(written, names);
  ASSERT_FALSE(swapped.empty());
  // The link survives: its name no longer holds this run's part, so the run does not remove it.
  EXPECT_TRUE(std::filesystem::is_symlink(swapped));
  EXPECT_EQ(read_file(temp / "privado.zip"), secret);
}

TEST(LocalZipTime, ConvertsWithTheLocalOffsetAndRefusesOldDates) {
  const int64_t offset = platform::local_utc_offset();
  // 2024-02-29 13:45:58 local time.
  const auto file_time = platform::file_time_from_unix(1'709'214'358 - offset);
  const auto packed = local_zip_time(file_time);
  ASSERT_TRUE(packed.has_value());
  // DOS date: year minus 1980 (2024 → 44) from bit 9, month from bit 5, day in the low 5 bits.
  EXPECT_EQ(packed->date, (44 << 9) | (2 << 5) | 29);
  // DOS time counts two-second units: 58 s → 29, with the hour from bit 11 and the minute from bit
  // 5.
  EXPECT_EQ(packed->time, (13 << 11) | (45 << 5) | 29);
  // 1970 lies before the DOS years, whatever the local offset.
  EXPECT_FALSE(local_zip_time(platform::file_time_from_unix(0)).has_value());  // 1970
}

}  // namespace
}  // namespace morvek
