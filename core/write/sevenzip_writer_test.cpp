/*
 * Tests compress_7z end to end on small trees: each case writes an archive through the public
 * entry points and checks it with the 7zz tool, with bsdtar where there is no password, and with
 * this library's own reader and extractor. Beyond the level matrix, the tests check the order of
 * entries, the progress calls and cancellation at the very last call, skipped inputs, a worker's
 * read error, and the thread count. Tests that depend on threads pin the processor count with
 * set_processor_count_for_testing and reset it to nullopt right after the call, so later tests see
 * the real count.
 */
#include "core/write/sevenzip_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include <set>

#include "core/sevenzip/sevenzip_extract.h"
#include "core/sevenzip/sevenzip_reader.h"
#include "core/sevenzip/sevenzip_test_support.h"
#include "platform/system_info.h"
#include "tests/support/run_tool.h"
#include "tests/support/temp_folder.h"

namespace morvek {
namespace {

namespace fs = std::filesystem;
using morvek::testing::make_sparse_file;
using morvek::testing::random_bytes;
using morvek::testing::run_tool;
using morvek::testing::TempFolder;
using morvek::testing::write_file;
using sevenzip::testing::compare_trees;
using sevenzip::testing::make_sample_tree;
using sevenzip::testing::Recorder;


// The sample tree plus an incompressible file the planner stores.
fs::path make_tree(const TempFolder& tmp) {
  const fs::path top = make_sample_tree(tmp / "src");
  // 20000 bytes from random_bytes with seed 9, so every run builds the same tree; the order test
  // expects this file among the stored ones.
  write_file(top / "foto.jpg", random_bytes(20000, 9));
  return top;
}

std::vector<InputEntry> inputs_of(const fs::path& top) {
  // EXPECT_TRUE rather than ASSERT_TRUE, because gtest's ASSERT macros can only be used in
  // functions that return void.
  auto inputs = collect_inputs({top});
  EXPECT_TRUE(inputs.has_value());
  return *inputs;
}

std::string slt(const fs::path& archive, const std::string& password) {
  // The -slt listing prints one "Key = value" line per property, such as the "Method = ..." lines
  // that LevelCase.method is matched against; only the output is kept and the exit code is not
  // checked.
  std::vector<std::string> args = {"7zz", "l", "-slt", archive.string()};
  args.push_back("-p" + password);
  return run_tool(args).output;
}

struct LevelCase {
  CompressionLevel level;
  // Matched as a substring anywhere in the listing, so "LZMA2:24" only has to appear in some line.
  const char* method;  // as 7zz lists it
  std::string password;
  bool encrypt_names;
};

// One run of the test below for each LevelCase in the instantiation.
class Compress7z : public ::testing::TestWithParam<LevelCase> {};

TEST_P(Compress7z, PeerAndReaderAcceptTheArchive) {
  const LevelCase& c = GetParam();
  TempFolder tmp;
  const fs::path top = make_tree(tmp);
  const fs::path archive = tmp / "out.7z";
  auto stats = compress_7z(inputs_of(top), archive, c.level, c.password, c.encrypt_names, {});
  ASSERT_TRUE(stats.has_value()) << error_message(stats.error());
  // The sample tree plus foto.jpg gives 5 files, and its 4 folders are those listed in the order
  // test.
  EXPECT_EQ(stats->files, 5u);
  EXPECT_EQ(stats->dirs, 4u);
  // bytes_out must match what is actually on disk after the rename.
  EXPECT_EQ(stats->bytes_out, fs::file_size(archive));

  auto tested = run_tool({"7zz", "t", archive.string(), "-p" + c.password});
  EXPECT_EQ(tested.exit_code, 0) << tested.output;
  const std::string listing = slt(archive, c.password);
  EXPECT_NE(listing.find(c.method), std::string::npos) << listing;
  // The AES coder must be listed exactly when a password was given, at every level, Store
  // included.
  EXPECT_EQ(listing.find("7zAES") != std::string::npos, !c.password.empty()) << listing;

  fs::create_directories(tmp / "peer");
  auto extracted = run_tool({"7zz", "x", "-bd", "-o" + (tmp / "peer").string(), archive.string(),
                             "-p" + c.password});
  ASSERT_EQ(extracted.exit_code, 0) << extracted.output;
  // compare_trees gives an empty string when the trees match; the parent of top is compared
  // because entry names start with the top folder itself.
  EXPECT_EQ(compare_trees(top.parent_path(), tmp / "peer"), "");

  if (c.password.empty()) {  // libarchive reads 7z, without encryption
    fs::create_directories(tmp / "bsdtar");
    auto read = run_tool({"bsdtar", "-xf", archive.string(), "-C", (tmp / "bsdtar").string()});
    ASSERT_EQ(read.exit_code, 0) << read.output;
    EXPECT_EQ(compare_trees(top.parent_path(), tmp / "bsdtar"), "");
  }

  fs::create_directories(tmp / "ours");
  auto ours = sevenzip::extract_7z(archive, ExtractMode::extract(tmp / "ours"), c.password, {});
  ASSERT_TRUE(ours.has_value()) << error_message(ours.error());
  EXPECT_EQ(compare_trees(top.parent_path(), tmp / "ours"), "");

  // Hidden names: nothing of the entry list without the password.
  auto no_password = sevenzip::list_7z(archive, "");
  ASSERT_TRUE(no_password.has_value());
  // encrypt_names alone hides nothing: the header is only encrypted when a password is given as
  // well.
  EXPECT_EQ(no_password->names_hidden, c.encrypt_names && !c.password.empty());
  EXPECT_EQ(no_password->needs_password, !c.password.empty());
}

// The last case checks that encrypt_names with an empty password still gives a plain archive.
INSTANTIATE_TEST_SUITE_P(
    Levels, Compress7z,
    ::testing::Values(LevelCase{CompressionLevel::Store, "Method = Copy", "", false},
                      LevelCase{CompressionLevel::Fast, "LZMA2:18", "", false},
                      LevelCase{CompressionLevel::Balanced, "LZMA2:24", "", false},
                      LevelCase{CompressionLevel::Max, "LZMA2:23", "", false},
                      LevelCase{CompressionLevel::Balanced, "LZMA2:24", "contraseña", false},
                      LevelCase{CompressionLevel::Fast, "LZMA2:18", "clave", true},
                      LevelCase{CompressionLevel::Store, "Method = Copy", "clave", true},
                      LevelCase{CompressionLevel::Store, "Method = Copy", "", true}));

// Folders, then stored files, then large files, then the blocks' files.
TEST(Compress7zOrder, FoldersStoredThenBatches) {
  TempFolder tmp;
  const fs::path top = make_tree(tmp);
  // Fast rather than Store, so that the batch phase produces an LZMA2 block.
  ASSERT_TRUE(compress_7z(inputs_of(top), tmp / "a.7z", CompressionLevel::Fast, "", false, {}));
  auto reader = sevenzip::SevenZipReader::open(tmp / "a.7z", "");
  ASSERT_TRUE(reader.has_value());
  std::vector<std::string> names;
  for (const auto& entry : reader->entries()) names.push_back(entry.name);
  // Folders first (in the order the file system listed them), then both random files,
  // each stored in a folder of its own, then the block with the rest.
  ASSERT_EQ(names.size(), 9u);
  // Compared as sets because the order within each group follows the file system listing.
  EXPECT_EQ(std::set<std::string>(names.begin(), names.begin() + 4),
            (std::set<std::string>{"muestra", "muestra/sub", "muestra/sub/profundo",
                                   "muestra/sub/vacía"}));
  EXPECT_EQ(std::set<std::string>(names.begin() + 4, names.begin() + 6),
            (std::set<std::string>{"muestra/foto.jpg", "muestra/azar.bin"}));
  // Two single-file folders for the stored files plus one block for the rest makes 3; directories
  // add none.
  EXPECT_EQ(reader->database().streams.folders.size(), 3u);
}

// With no file data the total is 1, so the calls are one (0, 1, name) per directory and then the
// closing (1, 1, "").
TEST(Compress7zProgress, OnlyFoldersGiveNoDataAndTotalOne) {
  TempFolder tmp;
  fs::create_directories(tmp / "src" / "a" / "b");
  Recorder recorder;
  auto stats = compress_7z(inputs_of(tmp / "src" / "a"), tmp / "a.7z", CompressionLevel::Balanced,
                           "", false, recorder.fn());
  ASSERT_TRUE(stats.has_value());
  ASSERT_EQ(recorder.calls.size(), 3u);
  EXPECT_EQ(recorder.calls[0].name, "a");
  EXPECT_EQ(recorder.calls[1].name, "a/b");
  EXPECT_EQ(recorder.calls[0].done, 0u);
  EXPECT_EQ(recorder.calls[2].done, 1u);
  EXPECT_EQ(recorder.calls[2].total, 1u);
  EXPECT_EQ(recorder.calls[2].name, "");
  auto reader = sevenzip::SevenZipReader::open(tmp / "a.7z", "");
  ASSERT_TRUE(reader.has_value());
  // A directories-only archive has no packed streams at all, and 7zz must still accept it.
  EXPECT_TRUE(reader->database().streams.folders.empty());
  EXPECT_EQ(run_tool({"7zz", "t", (tmp / "a.7z").string()}).exit_code, 0);
}

TEST(Compress7zProgress, NoAtTheLastCallCancelsACompleteArchive) {
  TempFolder tmp;
  const fs::path top = make_tree(tmp);
  size_t calls = 0;
  // The calls between blocks may also read (total, total, ""), so the closing call is told
  // apart by the archive itself, still under its temporary name beside b.7z: its start
  // header, written last, names the header.
  auto finished = [&] {
    for (const auto& item : fs::directory_iterator(tmp.path())) {
      // Looks only at the temporary file, whose name starts with "b.7z." beside the final path.
      if (!item.path().filename().string().starts_with("b.7z.")) continue;
      std::ifstream in(item.path(), std::ios::binary);
      char start[32] = {};
      in.read(start, sizeof start);
      // Bytes 12 to 31 of the 32-byte 7z start header hold the next header's offset, size and CRC;
      // while they are all zero the header is not named yet, so a nonzero byte plus a passing 7zz
      // test marks the complete archive.
      if (in.gcount() == 32 && std::any_of(start + 12, start + 32, [](char c) { return c != 0; })) {
        return run_tool({"7zz", "t", item.path().string()}).exit_code == 0;
      }
    }
    return false;
  };
  bool complete_when_asked = false;
  auto no_at_the_end = [&](uint64_t done, uint64_t total, std::string_view name) {
    ++calls;
    // Overwritten on every call, so it stays true only if the call that said no was the closing
    // one.
    complete_when_asked = name.empty() && done == total && finished();
    return !complete_when_asked;
  };
  auto stats = compress_7z(inputs_of(top), tmp / "b.7z", CompressionLevel::Fast, "", false,
                           no_at_the_end);
  ASSERT_FALSE(stats.has_value());
  EXPECT_EQ(stats.error(), ArchiveError::cancelled());
  // More than one call shows that the earlier calls said yes and the run got as far as the end.
  EXPECT_GT(calls, 1u);
  EXPECT_TRUE(complete_when_asked);
  // Nothing of the cancelled run stays: neither the archive nor its temporary file.
  for (const auto& item : fs::directory_iterator(tmp.path())) {
    // Neither b.7z nor any b.7z.* temporary file may be left behind.
    EXPECT_FALSE(item.path().filename().string().starts_with("b.7z")) << item.path();
  }
}

// Inputs that vanish after planning are skipped, in the file phase and in a block.
TEST(Compress7zSkips, VanishedInputsAreListed) {
  TempFolder tmp;
  const fs::path top = make_tree(tmp);
  platform::FaultInjectingFileSystem faults;
  const auto gone = platform::IoError::from_errno(ENOENT);
  faults.fail_open(top / "foto.jpg", gone);      // stored
  faults.fail_open(top / "texto.txt", gone);     // in the block
  auto stats = compress_7z(inputs_of(top), tmp / "a.7z", CompressionLevel::Balanced, "", false,
                           {}, faults);
  ASSERT_TRUE(stats.has_value()) << error_message(stats.error());
  // 5 files minus the 2 that failed to open leaves 3 written.
  EXPECT_EQ(stats->files, 3u);
  const std::vector<SkippedFile> expected = {{"muestra/foto.jpg", "ya no existe"},
                                             {"muestra/texto.txt", "ya no existe"}};
  // The stored phase runs before the batch phase, so its skip is listed first.
  EXPECT_EQ(stats->skipped, expected);
  auto listing = sevenzip::list_7z(tmp / "a.7z", "");
  ASSERT_TRUE(listing.has_value());
  for (const auto& entry : listing->entries) {
    EXPECT_NE(entry.name, "muestra/foto.jpg");
    EXPECT_NE(entry.name, "muestra/texto.txt");
  }
  EXPECT_EQ(run_tool({"7zz", "t", (tmp / "a.7z").string()}).exit_code, 0);
}

TEST(Compress7zSkips, BlockWhoseInputsAllVanishedWritesNoFolder) {
  TempFolder tmp;
  write_file(tmp / "src" / "d" / "uno.txt", "uno");
  write_file(tmp / "src" / "d" / "dos.txt", "dos");
  platform::FaultInjectingFileSystem faults;
  faults.fail_open(tmp / "src" / "d" / "uno.txt", platform::IoError::from_errno(ENOENT));
  // Both inputs of the only batch fail, with different errors, so the block ends up with no
  // entries and write_block appends nothing.
  faults.fail_open(tmp / "src" / "d" / "dos.txt", platform::IoError::from_errno(EACCES));
  Recorder recorder;
  const auto inputs = inputs_of(tmp / "src" / "d");
  auto stats = compress_7z(inputs, tmp / "a.7z", CompressionLevel::Fast, "", false, recorder.fn(),
                           faults);
  ASSERT_TRUE(stats.has_value());
  EXPECT_EQ(stats->files, 0u);
  ASSERT_EQ(stats->skipped.size(), 2u);
  // EACCES maps to the permission reason; the file with it is second in the list.
  EXPECT_EQ(stats->skipped[1].reason, "sin permiso de lectura");
  auto reader = sevenzip::SevenZipReader::open(tmp / "a.7z", "");
  ASSERT_TRUE(reader.has_value());
  EXPECT_TRUE(reader->database().streams.folders.empty());
  // The progress name after the block is its last input's, skipped or not.
  ASSERT_GE(recorder.calls.size(), 2u);
  // The call just before the closing (total, total, "") is the one after the block, and it names
  // message.job.back() even though that input was skipped.
  EXPECT_EQ(recorder.calls[recorder.calls.size() - 2].name, inputs.back().name);
}

// A worker's read error ends the run with it; the other blocks are not waited for.
TEST(Compress7zErrors, ReadErrorInABlockIsReturned) {
  TempFolder tmp;
  // Six 12 MiB files: under the 128 MiB large threshold, and no two fit in a 16 MiB batch, so each
  // becomes its own batch.
  for (int i = 0; i < 6; ++i) make_sparse_file(tmp / "src" / ("f" + std::to_string(i)), 12 << 20);
  platform::FaultInjectingFileSystem faults;
  // Only reads fail, so the file opens, and the error appears while a worker is encoding.
  faults.fail_reads(tmp / "src" / "f3", platform::IoError::from_errno(EIO));
  // 4 processors at Fast gives 4 threads, so 4 workers share the 6 batches.
  platform::set_processor_count_for_testing(4);
  auto stats = compress_7z(inputs_of(tmp / "src"), tmp / "a.7z", CompressionLevel::Fast, "", false,
                           {}, faults);
  platform::set_processor_count_for_testing(std::nullopt);
  ASSERT_FALSE(stats.has_value());
  // The exact EIO must come back; only an Interrupted error is turned into Cancelled.
  EXPECT_EQ(stats.error(), ArchiveError(platform::IoError::from_errno(EIO)));
}

// A no while blocks are being encoded: Cancelled, after the workers stopped.
TEST(Compress7zErrors, CancelDuringTheBlocks) {
  TempFolder tmp;
  for (int i = 0; i < 6; ++i) make_sparse_file(tmp / "src" / ("f" + std::to_string(i)), 12 << 20);
  Recorder recorder;
  // The test expects exactly 3 calls, so no call may follow the one that said no, even while other
  // workers are still encoding.
  recorder.stop_at = 3;
  // 2 processors at Max gives 2 threads, so 2 workers.
  platform::set_processor_count_for_testing(2);
  auto stats = compress_7z(inputs_of(tmp / "src"), tmp / "a.7z", CompressionLevel::Max, "", false,
                           recorder.fn());
  platform::set_processor_count_for_testing(std::nullopt);
  ASSERT_FALSE(stats.has_value());
  EXPECT_EQ(stats.error(), ArchiveError::cancelled());
  EXPECT_EQ(recorder.calls.size(), 3u);
}

TEST(Compress7zThreads, CountFollowsLevelAndProcessors) {
  struct Case {
    std::optional<unsigned> processors;
    CompressionLevel level;
    uint32_t expected;
  };
  // Traced: 0 processors counts as unknown and gives 1; 16 is capped to 8 at Fast and to 4 at Max;
  // 2 and 3 are under their caps and stay as they are.
  const Case cases[] = {{0, CompressionLevel::Fast, 1},   {2, CompressionLevel::Fast, 2},
                        {16, CompressionLevel::Fast, 8},  {16, CompressionLevel::Max, 4},
                        {3, CompressionLevel::Max, 3},    {0, CompressionLevel::Max, 1}};
  for (const Case& c : cases) {
    platform::set_processor_count_for_testing(c.processors);
    // Every case has a processor count, so the dereference in the failure message is always valid.
    EXPECT_EQ(sevenzip_thread_count(c.level), c.expected) << *c.processors;
  }
  platform::set_processor_count_for_testing(std::nullopt);
}

// More batches than workers: blocks arrive in any order and all of them are written.
TEST(Compress7zThreads, ManyBatchesOnFewWorkers) {
  TempFolder tmp;
  std::string text;
  // Each file is about 9 MiB of text, more than half of 16 MiB, so the five files make five
  // batches.
  for (int i = 0; text.size() < (9 << 20); ++i) text += "bloque " + std::to_string(i) + "\n";
  for (int i = 0; i < 5; ++i) write_file(tmp / "src" / ("t" + std::to_string(i)), text);
  // 2 processors gives 2 workers for the 5 batches, so blocks can arrive in any order.
  platform::set_processor_count_for_testing(2);
  auto stats = compress_7z(inputs_of(tmp / "src"), tmp / "a.7z", CompressionLevel::Fast, "clave",
                           false, {});
  platform::set_processor_count_for_testing(std::nullopt);
  ASSERT_TRUE(stats.has_value());
  EXPECT_EQ(stats->files, 5u);
  EXPECT_EQ(run_tool({"7zz", "t", (tmp / "a.7z").string(), "-pclave"}).exit_code, 0);
  // Every block has its own salt and IV.
  auto reader = sevenzip::SevenZipReader::open(tmp / "a.7z", "clave");
  ASSERT_TRUE(reader.has_value());
  std::set<std::vector<uint8_t>> aes_properties;
  for (const auto& folder : reader->database().streams.folders) {
    for (const auto& coder : folder.coders) {
      // Collects the properties of every AES coder; since each call to methods_for_level draws a
      // fresh salt and IV, the set has one member per folder.
      if (coder.method == 0x06F10701) aes_properties.insert(coder.properties);
    }
  }
  EXPECT_EQ(aes_properties.size(), reader->database().streams.folders.size());
}

}  // namespace
}  // namespace morvek
