/*
 * Tests compress_tar end to end on real files in temporary folders. The archives in every flavour
 * are checked with outside tools: GNU tar, bsdtar, each compressor's own test and Python's
 * tarfile. The tests also check the returned counts, the skip list, the progress calls,
 * cancellation, files changing size during a copy, identical bytes across processor counts, and
 * the Zstd refusal. make_tree and expect_extracted build and check the shared tree used by the
 * first test.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "core/codec/stream_codec_test_util.h"
#include "core/tar/tar_listing.h"
#include "core/write/tar_writer.h"
#include "platform/system_info.h"
#include "tests/support/temp_folder.h"

namespace morvek {
namespace {

namespace fs = std::filesystem;
using morvek::testing::compressible_bytes;
using morvek::testing::quoted;
using morvek::testing::read_file;
using morvek::testing::run_tool;
using morvek::testing::TempFolder;
using morvek::testing::write_file;

// 150 + 1 + 149 = 300 bytes, longer than a tar header's 100-byte name field, so readers must take
// the name from a form other than the plain field.
const std::string kLongName = std::string(150, 'c') + "/" + std::string(149, 'f');  // 300 bytes

// A tree with a 300-byte path, accents, an empty file and an empty folder, and its entries.
std::vector<InputEntry> make_tree(const fs::path& root) {
  // These 100,000 bytes plus the 5 of "largo" give the 100,005 bytes_in expected later; the empty
  // file adds nothing.
  write_file(root / "texto.txt", compressible_bytes(100'000));
  write_file(root / "ñandú vacío.txt", "");
  write_file(root / kLongName, "largo");
  fs::create_directories(root / "hueca");
  // A fixed modification time lets expect_extracted compare against a known number of seconds; a
  // failing touch fails the test.
  EXPECT_EQ(run_tool("touch -d '2022-02-02 02:02:02 UTC' " + quoted(root / "texto.txt")), 0);
  // Three files and two folders (hueca and the 150-'c' parent of the long file), matching the
  // files == 3 and dirs == 2 checks.
  return {
      {root / "texto.txt", "raiz/texto.txt", false},
      {root / "ñandú vacío.txt", "raiz/ñandú vacío.txt", false},
      {root / "hueca", "raiz/hueca", true},
      {root / std::string(150, 'c'), "raiz/" + std::string(150, 'c'), true},
      {root / kLongName, "raiz/" + kLongName, false},
  };
}

void expect_extracted(const fs::path& root, const fs::path& out) {
  EXPECT_TRUE(read_file(out / "raiz" / "texto.txt") == read_file(root / "texto.txt"));
  EXPECT_EQ(read_file(out / "raiz" / "ñandú vacío.txt"), "");
  EXPECT_EQ(read_file(out / "raiz" / kLongName), "largo");
  EXPECT_TRUE(fs::is_directory(out / "raiz" / "hueca"));
  struct stat st{};
  ASSERT_EQ(::stat((out / "raiz" / "texto.txt").c_str(), &st), 0);
  // The time set by touch in make_tree, in seconds since 1970, which shows the header carried the
  // input's last-write time through extraction.
  EXPECT_EQ(st.st_mtime, 1'643'767'322);
}

TEST(CompressTar, OtherToolsReadEveryFlavour) {
  TempFolder dir;
  const auto entries = make_tree(dir / "src");
  struct Case {
    const char* name;
    std::optional<StreamCodec> codec;
    // Null for plain tar, which has no compression tool to test it.
    const char* check;  // the compression tool's own test, or nothing
  };
  const Case cases[] = {
      {"a.tar", std::nullopt, nullptr},
      {"a.tar.gz", StreamCodec::Gzip, "gzip -t"},
      {"a.tar.bz2", StreamCodec::Bzip2, "bzip2 -t"},
      {"a.tar.xz", StreamCodec::Xz, "xz -t"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path archive = dir / c.name;
    const auto stats = compress_tar(entries, archive, c.codec, CompressionLevel::Balanced, {}).value();
    EXPECT_EQ(stats.files, 3u);
    EXPECT_EQ(stats.dirs, 2u);
    EXPECT_EQ(stats.bytes_in, 100'005u);
    // The reported output size must equal the file left at the final name.
    EXPECT_EQ(stats.bytes_out, fs::file_size(archive));
    if (c.check) {
      EXPECT_EQ(run_tool(std::string(c.check) + " " + quoted(archive)), 0);
    }
    const fs::path gnu = dir / (std::string("gnu-") + c.name);
    const fs::path bsd = dir / (std::string("bsd-") + c.name);
    fs::create_directories(gnu);
    fs::create_directories(bsd);
    ASSERT_EQ(run_tool("tar -C " + quoted(gnu) + " -xf " + quoted(archive)), 0);
    ASSERT_EQ(run_tool("bsdtar -C " + quoted(bsd) + " -xf " + quoted(archive)), 0);
    expect_extracted(dir / "src", gnu);
    expect_extracted(dir / "src", bsd);
  }
  // python's tarfile, once for all four (it starts slowly).
  std::string archives;
  for (const Case& c : cases) archives += " " + quoted(dir / c.name);
  // Exits 0 only if every archive lists the 300-byte name; one interpreter run covers all four
  // archives.
  EXPECT_EQ(run_tool("python3 -c 'import sys, tarfile; sys.exit(0 if all("
                     "\"raiz/" + kLongName + "\" in tarfile.open(a).getnames() "
                     "for a in sys.argv[1:]) else 1)'" + archives),
            0);
}

// One empty folder gives one 512-byte header plus the two zero blocks that end the archive: 3 ×
// 512 bytes.
TEST(CompressTar, EmptyFolderAloneIsOneHeaderAndTheEnd) {
  TempFolder dir;
  fs::create_directories(dir / "vacia");
  std::vector<std::tuple<uint64_t, uint64_t, std::string>> calls;
  const ProgressFn record = [&](uint64_t done, uint64_t total, std::string_view name) {
    calls.emplace_back(done, total, std::string(name));
    return true;
  };
  const auto stats = compress_tar({{dir / "vacia", "vacia", true}}, dir / "v.tar", std::nullopt,
                                  CompressionLevel::Max, record).value();
  EXPECT_EQ(stats.files, 0u);
  EXPECT_EQ(stats.dirs, 1u);
  EXPECT_EQ(stats.bytes_out, 3 * 512u);
  const std::string tar = read_file(dir / "v.tar");
  // The header's name field holds the folder name with '/' appended, then a NUL.
  EXPECT_EQ(tar.substr(0, 7), std::string("vacia/\0", 7));
  // Everything after the single header is the 1024-byte zero end marker.
  EXPECT_EQ(tar.substr(512), std::string(1024, '\0'));
  // The total is 1 because there are no file bytes and total_of never returns less than 1; so the
  // calls are (0, 1, name) before the entry, then (total, total, "") at the end.
  EXPECT_EQ(calls, (decltype(calls){{0, 1, "vacia"}, {1, 1, ""}}));
}

// b.txt fails to open as held open and gone.txt never exists; both are skipped. An error of
// another kind then fails the whole run.
TEST(CompressTar, HeldOpenAndVanishedFilesAreSkippedOthersFail) {
  TempFolder dir;
  write_file(dir / "a.txt", "a");
  write_file(dir / "b.txt", "b");
  write_file(dir / "c.txt", "c");
  const std::vector<InputEntry> entries = {{dir / "a.txt", "a.txt", false},
                                           {dir / "b.txt", "b.txt", false},
                                           {dir / "gone.txt", "gone.txt", false},
                                           {dir / "c.txt", "c.txt", false}};
  platform::FaultInjectingFileSystem faulty;
  faulty.fail_open(dir / "b.txt", platform::IoError::held_open(platform::kSharingViolationCode));
  const auto stats = compress_tar(entries, dir / "s.tar", std::nullopt, CompressionLevel::Fast, {}, faulty).value();
  EXPECT_EQ(stats.files, 2u);
  // The skipped files appear in entry order, each with the reason the skip records.
  EXPECT_EQ(stats.skipped, (std::vector<SkippedFile>{{"b.txt", "lo tiene abierto otro programa"},
                                                     {"gone.txt", "ya no existe"}}));
  const auto listed = list_tar(dir / "s.tar", {}).value().entries;
  ASSERT_EQ(listed.size(), 2u);
  // Only a.txt and c.txt are in the archive, so the skipped entries left no header behind.
  EXPECT_EQ(listed[1].name, "c.txt");

  // ENAMETOOLONG is not a skip reason, so this open failure ends the run with Io.
  faulty.fail_open(dir / "c.txt", platform::IoError::from_errno(ENAMETOOLONG));
  EXPECT_EQ(compress_tar(entries, dir / "f.tar", std::nullopt, CompressionLevel::Fast, {}, faulty)
                .error()
                .kind(),
            ErrorKind::Io);
}

// 5 MiB is over the prefetcher's whole-file limit of 127 × 8192 bytes, so the file is copied on
// the calling thread with checks inside the copy.
TEST(CompressTar, CancellationBeforeTheFirstEntryAndInsideACopy) {
  TempFolder dir;
  morvek::testing::make_sparse_file(dir / "grande.bin", 5u << 20);
  const std::vector<InputEntry> entries = {{dir / "grande.bin", "grande.bin", false}};
  // Saying no at the very first call cancels before any entry is written.
  const ProgressFn no = [](uint64_t, uint64_t, std::string_view) { return false; };
  EXPECT_EQ(compress_tar(entries, dir / "n.tar.gz", StreamCodec::Gzip, CompressionLevel::Fast, no)
                .error()
                .kind(),
            ErrorKind::Cancelled);
  EXPECT_FALSE(fs::exists(dir / "n.tar.gz"));  // nothing of a cancelled run stays

  std::vector<uint64_t> seen;
  const ProgressFn second_no = [&](uint64_t done, uint64_t, std::string_view) {
    seen.push_back(done);
    // The first call (before the entry) says yes; the second, the first check inside the copy,
    // says no.
    return seen.size() < 2;
  };
  EXPECT_EQ(compress_tar(entries, dir / "m.tar", std::nullopt, CompressionLevel::Fast, second_no)
                .error()
                .kind(),
            ErrorKind::Cancelled);
  // The in-copy check comes at the 128th read, after 127 × 8192 = 1,040,384 bytes have been
  // delivered, added to the done of 0.
  EXPECT_EQ(seen, (std::vector<uint64_t>{0, 127u * 8192}));  // the 128th read of the copy
}

TEST(CompressTar, FilesThatShrinkOrGrowKeepTheHeaderSize) {
  TempFolder dir;
  const fs::path shrinking = dir / "menos.bin";
  const fs::path growing = dir / "mas.bin";
  write_file(shrinking, std::string(5u << 20, 's'));
  write_file(growing, std::string(5u << 20, 'g'));
  write_file(dir / "despues.txt", "sigue");
  const std::vector<InputEntry> entries = {{shrinking, "menos.bin", false},
                                           {growing, "mas.bin", false},
                                           {dir / "despues.txt", "despues.txt", false}};
  // The check inside each copy (the second call for its name) changes the file being copied.
  std::map<std::string, int, std::less<>> calls;
  const ProgressFn change = [&](uint64_t, uint64_t, std::string_view name) {
    // The first call for each name comes before its entry; the second is the first check inside
    // its copy, after about 1 MiB. The small despues.txt gets only one call.
    if (++calls[std::string(name)] != 2) return true;
    if (name == "menos.bin") {
      // Shrinking to 4,500,000 bytes mid-copy makes the reads end early, so the writer must pad
      // the rest of the 5 MiB header size with zeros.
      EXPECT_EQ(::truncate(shrinking.c_str(), 4'500'000), 0);
    } else if (name == "mas.bin") {
      // Growing to 6 MiB must not change what is written: the copy stops at the 5 MiB in the
      // header.
      EXPECT_EQ(::truncate(growing.c_str(), 6u << 20), 0);
    }
    return true;
  };
  ASSERT_TRUE(compress_tar(entries, dir / "c.tar", std::nullopt, CompressionLevel::Fast, change).has_value());
  fs::create_directories(dir / "out");
  ASSERT_EQ(run_tool("tar -C " + quoted(dir / "out") + " -xf " + quoted(dir / "c.tar")), 0);
  const std::string shrunk = read_file(dir / "out" / "menos.bin");
  ASSERT_EQ(shrunk.size(), 5u << 20);
  // The original bytes run exactly to the truncation point, and only zeros follow.
  EXPECT_EQ(shrunk.find_first_not_of('s'), 4'500'000u);
  EXPECT_EQ(shrunk.find_first_not_of('\0', 4'500'000), std::string::npos);
  EXPECT_EQ(fs::file_size(dir / "out" / "mas.bin"), 5u << 20);
  // The entry after both changed files still extracts, so the headers after them stayed in place.
  EXPECT_EQ(read_file(dir / "out" / "despues.txt"), "sigue");
}

// Builds the same input at 1 and at 8 processors for each flavour and requires byte-identical
// archives.
TEST(CompressTar, SameBytesWithOneProcessorOrEight) {
  TempFolder dir;
  // Two members (their order shows), and many small files around a large one, read ahead
  // by as many threads as there are processors.
  std::vector<InputEntry> entries = {{dir / "datos.txt", "datos.txt", false}};
  // At 8 MiB + 500,000 bytes the tar stream exceeds one 8 MiB member, so gzip and bzip2 produce
  // more than one member and their order matters.
  write_file(dir / "datos.txt", compressible_bytes((8u << 20) + 500'000));
  fs::create_directories(dir / "arbol");
  entries.push_back({dir / "arbol", "arbol", true});
  for (uint32_t i = 0; i < 300; ++i) {
    const std::string name = "arbol/" + std::to_string(i) + ".txt";
    // Sizes of i × 97 mod 5000 bytes, from 0 to 4,999, all small enough to be read whole ahead of
    // the writer.
    write_file(dir / name, compressible_bytes(i * 97 % 5000, i));
    entries.push_back({dir / name, name, false});
    // The large file again among the small ones, so a copied entry sits between read-ahead
    // entries.
    if (i == 150) entries.push_back({dir / "datos.txt", "arbol/otra vez.txt", false});
  }
  for (std::optional<StreamCodec> codec :
       {std::optional<StreamCodec>(), std::optional(StreamCodec::Gzip),
        std::optional(StreamCodec::Bzip2), std::optional(StreamCodec::Xz)}) {
    std::string outputs[2];
    for (int i = 0; i < 2; ++i) {
      // The processor count sets the number of read-ahead threads and the codecs' parallelism, so
      // the two runs differ only in threading.
      platform::set_processor_count_for_testing(i == 0 ? 1 : 8);
      const fs::path archive = dir / ((codec ? "c" : "plain") + std::to_string(i));
      ASSERT_TRUE(compress_tar(entries, archive, codec, CompressionLevel::Fast, {}).has_value());
      outputs[i] = read_file(archive);
    }
    // Restores the real count so later tests are unaffected.
    platform::set_processor_count_for_testing(std::nullopt);
    // On a mismatch, prints the codec's number, or -1 for plain tar.
    EXPECT_TRUE(outputs[0] == outputs[1]) << (codec ? static_cast<int>(*codec) : -1);
  }
  // And the plain tar is what GNU tar reads back, file by file.
  fs::create_directories(dir / "out");
  // plain1 is the archive written with 8 processors.
  ASSERT_EQ(run_tool("tar -C " + quoted(dir / "out") + " -xf " + quoted(dir / "plain1")), 0);
  for (const InputEntry& entry : entries) {
    if (entry.is_dir) continue;
    // The large file is compared under both of its names.
    EXPECT_TRUE(read_file(dir / "out" / entry.name) == read_file(entry.path)) << entry.name;
  }
}

TEST(CompressTar, ZstdIsRefusedAndLeavesNoOutput) {
  TempFolder dir;
  // An empty entry list is enough, because the codec is refused before any entry is read.
  const auto refused = compress_tar({}, dir / "z.tar.zst", StreamCodec::Zstd, CompressionLevel::Fast, {});
  EXPECT_EQ(refused.error().kind(), ErrorKind::Io);
  EXPECT_EQ(refused.error().detail(), "zstd solo se lee");
  // The refusal leaves neither the output nor a temporary file in the folder.
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

}  // namespace
}  // namespace morvek
