#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>

#include "core/codec/gzip_encoder.h"
#include "core/codec/stream_codec_test_util.h"
#include "core/tar/tar_extract.h"
#include "core/tar/tar_listing.h"
#include "core/common/extract_rules.h"
#include "platform/file_system.h"
#include "platform/path_text.h"
#include "tests/support/temp_folder.h"

namespace morvek {
namespace {

namespace fs = std::filesystem;
using morvek::testing::compressible_bytes;
using morvek::testing::quoted;
using morvek::testing::random_bytes;
using morvek::testing::read_file;
using morvek::testing::run_tool;
using morvek::testing::TempFolder;
using morvek::testing::write_file;

// An Extract job into `folder`, created as the driver creates it.
ExtractMode into(const fs::path& folder) {
  fs::create_directories(folder);
  return ExtractMode::extract(folder);
}

int64_t mtime_of(const fs::path& path) {
  struct stat st{};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mtime;
}

// Writes archives with python's tarfile (one run for all: python starts slowly); each
// body adds members to the open `t`.
void python_tars(const std::vector<std::pair<fs::path, std::string>>& archives,
                 const std::string& format = "GNU_FORMAT") {
  ASSERT_FALSE(archives.empty());
  std::string script =
      "import io, tarfile\n"
      "def add(t, name, data=b'', type=tarfile.REGTYPE, link='', mtime=1000):\n"
      "    i = tarfile.TarInfo(name); i.type = type; i.linkname = link\n"
      "    i.size = len(data); i.mtime = mtime\n"
      "    t.addfile(i, io.BytesIO(data) if data else None)\n";
  for (const auto& [archive, body] : archives) {
    script += "with tarfile.open(" + quoted(archive) + ", 'w', format=tarfile." + format + ") as t:\n" + body;
  }
  const fs::path file = archives.front().first.parent_path() / "make.py";
  write_file(file, script);
  ASSERT_EQ(run_tool("python3 " + quoted(file)), 0);
}

void python_tar(const fs::path& archive, const std::string& body,
                const std::string& format = "GNU_FORMAT") {
  python_tars({{archive, body}}, format);
}

// The tree that every tool archives: long names, accents, an empty file, nesting, times.
void make_tree(const fs::path& root) {
  write_file(root / "top.txt", compressible_bytes(70'000));
  write_file(root / "vacío.txt", "");
  // 116 bytes in all: a long name for GNU tar, a prefix for ustar.
  write_file(root / "sub" / std::string(90, 'p') / "deep name ñ.bin", compressible_bytes(3000, 2));
  fs::create_directories(root / "empty-dir");
  ASSERT_EQ(run_tool("touch -d '2001-02-03 04:05:06 UTC' " + quoted(root / "top.txt")), 0);
}

void expect_same_tree(const fs::path& expected, const fs::path& got) {
  for (const auto& item : fs::recursive_directory_iterator(expected)) {
    const fs::path other = got / fs::relative(item.path(), expected);
    ASSERT_TRUE(fs::exists(other)) << other;
    if (item.is_regular_file()) {
      EXPECT_TRUE(read_file(item.path()) == read_file(other)) << other;
      EXPECT_EQ(mtime_of(item.path()), mtime_of(other)) << other;
    }
  }
}

TEST(ExtractTar, ArchivesOfOtherToolsExtractWithTheirBytesAndTimes) {
  TempFolder dir;
  make_tree(dir / "src" / "tree");
  const std::string src = quoted(dir / "src");
  struct Case {
    std::string archive;
    std::string command;  // run with the archive's path and the folder appended
  };
  const Case cases[] = {
      {"gnu.tar", "tar -C " + src + " -cf"},
      {"pax.tar.gz", "tar -C " + src + " --format=pax -czf"},
      {"ustar.tar.bz2", "tar -C " + src + " --format=ustar -cjf"},
      {"bsd.tar.xz", "bsdtar -C " + src + " -cJf"},
      {"bsd.tar.zst", "bsdtar -C " + src + " --zstd -cf"},
      {"py.tar", "cd " + src + " && python3 -c 'import sys, tarfile; "
                 "t = tarfile.open(sys.argv[1], \"w\"); t.add(sys.argv[2]); t.close()'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.archive);
    const fs::path archive = dir / c.archive;
    const std::string command = c.command + " " + quoted(archive) + " tree";
    ASSERT_EQ(run_tool(command), 0) << command;
    const fs::path out = dir / ("out-" + c.archive);
    const ExtractMode target = into(out);
    auto stats = extract_tar(archive, target, {}, {});
    ASSERT_TRUE(stats.has_value()) << error_message(stats.error());
    EXPECT_EQ(stats->files, 3u);
    EXPECT_EQ(stats->bytes_in, fs::file_size(archive));
    EXPECT_EQ(stats->bytes_out, 73'000u);
    expect_same_tree(dir / "src" / "tree", out / "tree");
  }
}

TEST(ExtractTar, EveryGzipMemberAndBzip2StreamIsRead) {
  TempFolder dir;
  write_file(dir / "src" / "big.bin", compressible_bytes(3'000'000));
  ASSERT_EQ(run_tool("tar -C " + quoted(dir / "src") + " -cf " + quoted(dir / "t.tar") + " big.bin"), 0);
  // Cut the tar into pieces and compress each on its own, as the parallel writers do.
  ASSERT_EQ(run_tool("cd " + quoted(dir.path()) + " && split -b 1000000 t.tar part. && "
                     "for p in part.*; do gzip -c $p >> t.tar.gz; bzip2 -c $p >> t.tar.bz2; done"),
            0);
  for (const char* name : {"t.tar.gz", "t.tar.bz2"}) {
    const ExtractMode target = into(dir / (std::string("out-") + name));
    ASSERT_TRUE(extract_tar(dir / name, target, {}, {}).has_value()) << name;
    EXPECT_TRUE(read_file(dir / (std::string("out-") + name) / "big.bin") == read_file(dir / "src" / "big.bin"));
  }
}

TEST(ExtractTar, UnsafeNamesStopTheRunAndNothingLandsOutside) {
  TempFolder dir;
  // Each is the name of a regular file ("./" would make it an old-style folder, which
  // names the destination itself).
  const std::string cases[] = {"../evil", "/abs/evil", "C:evil", "a/../../evil", "sub/..\\..\\evil", "", "."};
  const auto archive_of = [&](size_t i) { return dir / ("bad" + std::to_string(i) + ".tar"); };
  std::vector<std::pair<fs::path, std::string>> archives;
  for (size_t i = 0; i < std::size(cases); ++i) {
    archives.emplace_back(archive_of(i), "    add(t, 'ok.txt', b'fine')\n    add(t, '" + cases[i] + "', b'bad')\n");
  }
  archives.emplace_back(dir / "link.tar", "    add(t, '../evil', type=tarfile.SYMTYPE, link='x')\n");
  python_tars(archives);
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i]);
    const fs::path archive = archive_of(i);
    const fs::path out = dir / ("out" + std::to_string(i)) / "dest";
    const ExtractMode target = into(out);
    auto result = extract_tar(archive, target, {}, {});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), ErrorKind::UnsafeEntry);
    std::string shown = cases[i];
    std::replace(shown.begin(), shown.end(), '\\', '/');
    EXPECT_EQ(result.error().detail(), shown);
    EXPECT_EQ(read_file(out / "ok.txt"), "fine");  // entries before stay
  }
  // A link named outside is unsafe too, even though links are never created.
  const ExtractMode target = into(dir / "link-out");
  EXPECT_EQ(extract_tar(dir / "link.tar", target, {}, {}).error().kind(), ErrorKind::UnsafeEntry);
  EXPECT_FALSE(fs::exists(dir / "evil"));
  EXPECT_FALSE(fs::exists(dir / "abs"));
}

TEST(ExtractTar, LinksAreNeverCreatedButHardLinksToEarlierFilesBecomeCopies) {
  TempFolder dir;
  const fs::path archive = dir / "links.tar";
  python_tar(archive,
             "    add(t, './', type=tarfile.DIRTYPE)\n"
             "    add(t, 'target.txt', b'contenido')\n"
             "    add(t, 'lnk', type=tarfile.SYMTYPE, link='target.txt')\n"
             "    add(t, 'escape', type=tarfile.SYMTYPE, link='/etc/passwd')\n"
             "    add(t, 'hard', type=tarfile.LNKTYPE, link='target.txt', mtime=2000)\n"
             "    add(t, 'fifo', type=tarfile.FIFOTYPE)\n"
             "    add(t, 'cont.txt', b'contiguo', type=tarfile.CONTTYPE)\n",
             "PAX_FORMAT");
  const fs::path out = dir / "out";
  const ExtractMode target = into(out);
  const auto stats = extract_tar(archive, target, {}, {}).value();
  EXPECT_EQ(stats.files, 3u);  // target.txt, hard and the contiguous file
  EXPECT_EQ(stats.dirs, 1u);   // "./" is the destination itself
  EXPECT_EQ(read_file(out / "hard"), "contenido");
  EXPECT_EQ(read_file(out / "cont.txt"), "contiguo");
  EXPECT_EQ(mtime_of(out / "hard"), 2000);
  for (const char* absent : {"lnk", "escape", "fifo"}) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(out / absent))) << absent;
  }
}

// A hard link's copy reads only the file this run wrote for its target: when something
// else takes that file's place while a large entry is written (a link to a private file,
// or another file), the link fails naming the target's path, and nothing of the stranger
// is copied.
TEST(ExtractTar, AHardLinkCopiesOnlyTheFileTheRunWrote) {
  TempFolder dir;
  const fs::path archive = dir / "hard.tar";
  python_tar(archive,
             "    add(t, 'a', b'texto de a')\n"
             "    add(t, 'pad', b'p' * (3 << 20))\n"
             "    add(t, 'h', type=tarfile.LNKTYPE, link='a')\n");
  write_file(dir / "secreto", "no es del archivo");
  fs::permissions(dir / "secreto", fs::perms::owner_read | fs::perms::owner_write);
  struct Case {
    const char* label;
    bool link;  // a link to the secret file; else a copy of it
    const char* error;
  };
  for (const Case& c : {Case{"link", true, "symbolic links"}, Case{"other file", false, "ya no es el archivo que se escribió"}}) {
    SCOPED_TRACE(c.label);
    const fs::path out = dir / (std::string("out-") + (c.link ? "link" : "file"));
    int asked = 0;
    const auto result = extract_tar(archive, into(out), {}, [&](uint64_t, uint64_t, std::string_view name) {
      if (name == "pad" && ++asked == 2) {
        fs::remove(out / "a");
        if (c.link) {
          fs::create_symlink(dir / "secreto", out / "a");
        } else {
          fs::copy_file(dir / "secreto", out / "a");
        }
      }
      return true;
    });
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), ErrorKind::Io);
    const std::string message = error_message(result.error());
    EXPECT_NE(message.find(platform::path_text(out / "a")), std::string::npos) << message;
    EXPECT_NE(message.find(c.error), std::string::npos) << message;
    EXPECT_FALSE(fs::exists(out / "h"));
  }
}

TEST(ExtractTar, TimesBeforeNineteenSeventyAndTestAndOneEntryJobs) {
  TempFolder dir;
  const fs::path archive = dir / "jobs.tar";
  python_tar(archive,
             "    add(t, 'a/', type=tarfile.DIRTYPE)\n"
             "    add(t, 'a/b.txt', b'bee', mtime=-86400)\n"
             "    add(t, 'c.txt', b'sea')\n");
  {
    const ExtractMode target = into(dir / "x");
    const auto stats = extract_tar(archive, target, {}, {}).value();
    EXPECT_EQ(stats.files, 2u);
    EXPECT_EQ(stats.dirs, 1u);
    EXPECT_EQ(mtime_of(dir / "x" / "a" / "b.txt"), -86400);
  }
  {
    const ExtractMode target = ExtractMode::test();
    const auto stats = extract_tar(archive, target, {}, {}).value();
    EXPECT_EQ(stats.files, 2u);
    EXPECT_EQ(stats.bytes_out, 6u);
  }
  {
    const ExtractMode target = ExtractMode::one_entry("a/b.txt", dir / "one" / "T");
    const auto stats = extract_tar(archive, target, {}, {}).value();
    EXPECT_EQ(stats.files, 1u);
    EXPECT_EQ(read_file(dir / "one" / "T"), "bee");
  }
}

TEST(ExtractTar, ProgressIsAskedPerEntryAndACancelledCopyLeavesNoPartialFile) {
  TempFolder dir;
  write_file(dir / "src" / "small.txt", "s");
  morvek::testing::make_sparse_file(dir / "src" / "zeros.bin", 5u << 20);  // 80 reads of 64 KiB
  ASSERT_EQ(run_tool("tar -C " + quoted(dir / "src") + " -cf " + quoted(dir / "p.tar") +
                     " small.txt zeros.bin"),
            0);
  const uint64_t size = fs::file_size(dir / "p.tar");
  std::vector<std::pair<uint64_t, std::string>> calls;
  const ProgressFn record = [&](uint64_t done, uint64_t total, std::string_view name) {
    EXPECT_EQ(total, size);
    EXPECT_LE(done, total);
    calls.emplace_back(done, std::string(name));
    return true;
  };
  const ExtractMode target = into(dir / "out");
  ASSERT_TRUE(extract_tar(dir / "p.tar", target, {}, record).has_value());
  // Two entries, every 16th read of zeros.bin (5 times), the closing report.
  ASSERT_EQ(calls.size(), 8u);
  EXPECT_EQ(calls[0].second, "small.txt");
  for (size_t i = 1; i < 7; ++i) EXPECT_EQ(calls[i].second, "zeros.bin");
  EXPECT_GT(calls[2].first, calls[1].first);
  EXPECT_EQ(calls[7], (std::pair<uint64_t, std::string>{size, ""}));

  int zeros_calls = 0;
  const ProgressFn stop_inside = [&](uint64_t, uint64_t, std::string_view name) {
    return name != "zeros.bin" || ++zeros_calls < 2;
  };
  const ExtractMode again = into(dir / "cancelled");
  EXPECT_EQ(extract_tar(dir / "p.tar", again, {}, stop_inside).error().kind(), ErrorKind::Cancelled);
  EXPECT_TRUE(fs::exists(dir / "cancelled" / "small.txt"));
  EXPECT_FALSE(fs::exists(dir / "cancelled" / "zeros.bin"));
}

TEST(ExtractTar, DamagedArchivesFailWithIoAndDeleteThePartialFile) {
  TempFolder dir;
  write_file(dir / "src" / "data.txt", compressible_bytes(200'000));
  ASSERT_EQ(run_tool("tar -C " + quoted(dir / "src") + " -czf " + quoted(dir / "d.tar.gz") + " data.txt"), 0);
  std::string bytes = read_file(dir / "d.tar.gz");
  bytes.resize(bytes.size() / 2);
  write_file(dir / "cut.tar.gz", bytes);
  const ExtractMode target = into(dir / "out");
  const auto result = extract_tar(dir / "cut.tar.gz", target, {}, {});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), ErrorKind::Io);
  EXPECT_FALSE(fs::exists(dir / "out" / "data.txt"));
  EXPECT_EQ(extract_tar(dir / "missing.tar", target, {}, {}).error().kind(), ErrorKind::Io);
}

// A file of `size` bytes with holes: made at its full size with no data (truncate), then
// each region written at its offset.
void write_holey_file(const fs::path& path, uint64_t size,
                      const std::vector<std::pair<uint64_t, std::string>>& regions) {
  morvek::testing::make_sparse_file(path, size);
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  for (const auto& [offset, bytes] : regions) {
    file.seekp(static_cast<std::streamoff>(offset));
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  ASSERT_TRUE(file.good()) << path;
}

// `count` regions of random data (4, 8 or 12 KiB) 68 KiB apart from `first`; the file
// ends right after the last one, or `tail` bytes of hole later.
void write_regions_file(const fs::path& path, size_t count, uint64_t first, uint64_t tail) {
  std::vector<std::pair<uint64_t, std::string>> regions;
  uint64_t end = 0;
  for (size_t i = 0; i < count; ++i) {
    const uint64_t offset = first + i * 68 * 1024;
    regions.emplace_back(offset, random_bytes(4096 * (1 + i % 3), static_cast<uint32_t>(i + 1)));
    end = offset + regions.back().second.size();
  }
  write_holey_file(path, end + tail, regions);
}

// Whether the old GNU sparse header named `name` in a tar says that extension blocks
// follow it; none when there is no such header.
std::optional<bool> gnu_sparse_extended(const std::string& archive, const std::string& name) {
  for (size_t at = 0; at + 512 <= archive.size(); at += 512) {
    if (archive[at + 156] == 'S' && archive.compare(at, name.size() + 1, name.c_str(), name.size() + 1) == 0) {
      return archive[at + 482] != 0;
    }
  }
  return std::nullopt;
}

TEST(ExtractTar, SparseFilesOfOtherToolsComeOutWithTheirNamesSizesAndBytes) {
  TempFolder dir;
  const fs::path src = dir / "src";
  // Regions in the map as GNU tar writes it (an empty one at the end of the file comes
  // last): 2, 4 (all in the header), 5 and 61 (extension blocks follow).
  write_regions_file(src / "one.bin", 1, 200'000, 50'000);
  write_regions_file(src / "four.bin", 3, 0, 0);
  write_regions_file(src / "five.bin", 4, 70'000, 9'000);
  write_regions_file(src / "many.bin", 60, 4096, 100'000);
  morvek::testing::make_sparse_file(src / "hole.bin", 300'000);
  const std::vector<std::string> names = {"one.bin", "four.bin", "five.bin", "many.bin", "hole.bin"};
  std::string listed;
  uint64_t real_total = 0;
  for (const std::string& name : names) {
    listed += " " + name;
    real_total += fs::file_size(src / name);
  }

  struct Case {
    std::string archive;
    std::string command;  // run in src with the archive's path appended
  };
  std::vector<Case> cases;
  for (const char* suffix : {".tar", ".tar.gz"}) {
    const std::string z = std::string(suffix) == ".tar" ? "" : "z";
    cases.push_back({std::string("gnu") + suffix, "tar --format=gnu -S -c" + z + "f"});
    for (const char* version : {"0.0", "0.1", "1.0"}) {
      cases.push_back({std::string("pax") + version + suffix,
                       "tar --format=pax -S --sparse-version=" + std::string(version) + " -c" + z + "f"});
    }
  }
  cases.push_back({"bsd.tar", "bsdtar --format=pax -cf"});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.archive);
    const fs::path archive = dir / c.archive;
    const std::string command = "cd " + quoted(src) + " && " + c.command + " " + quoted(archive) + listed;
    ASSERT_EQ(run_tool(command), 0) << command;
    if (archive.extension() == ".tar") {
      EXPECT_LT(fs::file_size(archive), real_total / 2);  // the holes are not stored
    }
    if (c.archive == "gnu.tar") {
      const std::string bytes = read_file(archive);
      EXPECT_EQ(gnu_sparse_extended(bytes, "four.bin"), false);
      EXPECT_EQ(gnu_sparse_extended(bytes, "five.bin"), true);
      EXPECT_EQ(gnu_sparse_extended(bytes, "many.bin"), true);
    }

    const fs::path out = dir / ("out-" + c.archive);
    const ExtractMode target = into(out);
    const auto stats = extract_tar(archive, target, {}, {});
    ASSERT_TRUE(stats.has_value()) << error_message(stats.error());
    EXPECT_EQ(stats->files, names.size());
    EXPECT_EQ(stats->bytes_out, real_total);
    size_t extracted = 0;
    for ([[maybe_unused]] const auto& item : fs::recursive_directory_iterator(out)) ++extracted;
    EXPECT_EQ(extracted, names.size());  // nothing under another name
    for (const std::string& name : names) {
      EXPECT_TRUE(read_file(out / name) == read_file(src / name)) << name;
    }

    const ExtractMode test = ExtractMode::test();
    const auto tested = extract_tar(archive, test, {}, {});
    ASSERT_TRUE(tested.has_value()) << error_message(tested.error());
    EXPECT_EQ(tested->files, names.size());
    EXPECT_EQ(tested->bytes_out, real_total);

    const auto listing = list_tar(archive, {});
    ASSERT_TRUE(listing.has_value()) << error_message(listing.error());
    ASSERT_EQ(listing->entries.size(), names.size());
    for (size_t i = 0; i < names.size(); ++i) {
      EXPECT_EQ(listing->entries[i].name, names[i]);
      EXPECT_EQ(listing->entries[i].size, fs::file_size(src / names[i])) << names[i];
    }
  }
}

// A callback that counts its calls for the entry `name` in `calls` and answers no at the
// `stop_at`-th of them (0: never).
ProgressFn calls_for(std::string name, int& calls, int stop_at = 0) {
  return [name = std::move(name), &calls, stop_at](uint64_t, uint64_t, std::string_view current) {
    if (current != name) return true;
    return ++calls != stop_at;
  };
}

// Inside a sparse file the callback is asked as its stored data is read, like any file's;
// a hole is passed in one step that costs no read, however large it is. A cancel inside
// the data leaves no file.
TEST(ExtractTar, ProgressAndCancelFollowTheStoredDataOfSparseFiles) {
  TempFolder dir;
  // 20 regions of 128 KiB, 1 MiB apart: 40 reads of 64 KiB at least, 19 MiB of holes.
  std::vector<std::pair<uint64_t, std::string>> regions;
  for (uint32_t i = 0; i < 20; ++i) regions.emplace_back(uint64_t{i} << 20, random_bytes(128 * 1024, i + 1));
  write_holey_file(dir / "src" / "holey.bin", 20u << 20, regions);
  ASSERT_EQ(run_tool("tar -C " + quoted(dir / "src") + " --format=gnu -S -cf " +
                     quoted(dir / "h.tar") + " holey.bin"),
            0);
  ASSERT_LT(fs::file_size(dir / "h.tar"), 3u << 20);
  int calls = 0;
  const ExtractMode target = into(dir / "out");
  ASSERT_TRUE(extract_tar(dir / "h.tar", target, {}, calls_for("holey.bin", calls)).has_value());
  EXPECT_TRUE(read_file(dir / "out" / "holey.bin") == read_file(dir / "src" / "holey.bin"));
  // Before the entry, then every 16th of its 40 to 80 reads of data (a read may come
  // short where the archive's buffer ends); walking the holes would add dozens.
  EXPECT_GE(calls, 1 + 2);
  EXPECT_LE(calls, 1 + 5);

  calls = 0;
  const ExtractMode again = into(dir / "cancelled");
  EXPECT_EQ(extract_tar(dir / "h.tar", again, {}, calls_for("holey.bin", calls, 2)).error(),
            ArchiveError::cancelled());
  EXPECT_EQ(calls, 2);
  EXPECT_FALSE(fs::exists(dir / "cancelled" / "holey.bin"));
}

// Blocks the file system gave `path`, in bytes.
uint64_t allocated_bytes(const fs::path& path) {
  struct stat st{};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return static_cast<uint64_t>(st.st_blocks) * 512;
}

// A small archive may declare a huge sparse file: its holes are left unwritten, so the
// extracted file takes the disk space of its data only and reads back byte for byte.
TEST(ExtractTar, HolesOfSparseFilesAreLeftUnwritten) {
  TempFolder dir;
  constexpr uint64_t kSize = 256u << 20;
  const fs::path source = dir / "src" / "disco.img";
  write_holey_file(source, kSize,
                   {{0, random_bytes(40'000, 1)}, {kSize - 30'000, random_bytes(30'000, 2)}});
  // Where the file system has no holes, the size of the extracted file says nothing.
  const bool holes = allocated_bytes(source) < kSize / 2;
  if (!holes) std::cout << "[ SKIPPED  ] allocation check: the file system of " << dir.path() << " keeps no holes\n";

  for (const char* format : {"--format=gnu", "--format=pax --sparse-version=0.0",
                             "--format=pax --sparse-version=0.1", "--format=pax --sparse-version=1.0"}) {
    SCOPED_TRACE(format);
    const fs::path archive = dir / "disco.tar";
    ASSERT_EQ(run_tool("tar -C " + quoted(dir / "src") + " --sparse " + format + " -cf " +
                       quoted(archive) + " disco.img"),
              0);
    ASSERT_LT(fs::file_size(archive), 200u * 1024);

    const fs::path out = dir / "out";
    const ExtractMode target = into(out);
    const auto stats = extract_tar(archive, target, {}, {});
    ASSERT_TRUE(stats.has_value()) << error_message(stats.error());
    EXPECT_EQ(stats->bytes_out, kSize);
    EXPECT_EQ(fs::file_size(out / "disco.img"), kSize);
    EXPECT_EQ(run_tool("cmp " + quoted(source) + " " + quoted(out / "disco.img")), 0);
    if (holes) {
      EXPECT_LT(allocated_bytes(out / "disco.img"), 4u << 20);
    }

    // Testing walks the same holes and writes nothing.
    const auto tested = extract_tar(archive, ExtractMode::test(), {}, {});
    ASSERT_TRUE(tested.has_value()) << error_message(tested.error());
    EXPECT_EQ(tested->bytes_out, kSize);
    fs::remove_all(out);
    fs::remove(archive);
  }
}

// A pax 1.0 sparse tar, as GNU tar writes one, whose only entry "big.img" declares
// `real_size` bytes and stores `data` at `offset`: the GNU.sparse.* records in the
// entry's pax header, then the map block ("1\n<offset>\n<size>\n") in front of the data.
void write_declared_sparse_tar(const fs::path& archive, uint64_t real_size, uint64_t offset,
                               const std::string& data) {
  const fs::path data_file = archive.parent_path() / "data.bin";
  write_file(data_file, data);
  const fs::path script = archive.parent_path() / "declare.py";
  write_file(script,
             "import io, sys, tarfile\n"
             "archive, real, offset, data_path = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]\n"
             "data = open(data_path, 'rb').read()\n"
             "body = ('1\\n%d\\n%d\\n' % (offset, len(data))).encode().ljust(512, b'\\0') + data\n"
             "info = tarfile.TarInfo('GNUSparseFile.0/big.img')\n"
             "info.size = len(body)\n"
             "info.pax_headers = {'GNU.sparse.major': '1', 'GNU.sparse.minor': '0',\n"
             "                    'GNU.sparse.name': 'big.img', 'GNU.sparse.realsize': real}\n"
             "with tarfile.open(archive, 'w', format=tarfile.PAX_FORMAT) as t:\n"
             "    t.addfile(info, io.BytesIO(body))\n");
  ASSERT_EQ(run_tool("python3 " + quoted(script) + " " + quoted(archive) + " " +
                     std::to_string(real_size) + " " + std::to_string(offset) + " " + quoted(data_file)),
            0);
}

// The error the file system gives for a file of `size` bytes in `folder` (0: none).
int length_refusal(const fs::path& folder, uint64_t size) {
  const fs::path probe = folder / "probe";
  write_file(probe, "");
  const int error = ::truncate(probe.c_str(), static_cast<off_t>(size)) == 0 ? 0 : errno;
  fs::remove(probe);
  return error;
}

// A 10 KB archive may declare a sparse file of a PiB or more: extracting or testing it
// costs its stored data, not its declared size. The length is set once: where the file
// system takes it, the file stands with its data in place and no block for its holes;
// where it refuses it (ext4 stops at 16 TiB), the run fails at once with the system's
// error naming the file and leaves nothing behind.
TEST(ExtractTar, HugeDeclaredSparseSizesCostOnlyTheirStoredData) {
  TempFolder dir;
  const std::string data = random_bytes(100, 7);
  for (const int bits : {43, 50, 62}) {
    const uint64_t size = uint64_t{1} << bits;
    SCOPED_TRACE(size);
    const fs::path archive = dir / ("big" + std::to_string(bits) + ".tar");
    write_declared_sparse_tar(archive, size, size / 2, data);
    ASSERT_LT(fs::file_size(archive), 16u * 1024);
    // Calls for the entry; a run that walked the holes would ask without end, so the
    // callback stops it after a few hundred.
    int calls = 0;
    const ProgressFn count = calls_for("big.img", calls, 200);

    const fs::path out = dir / ("out" + std::to_string(bits));
    const ExtractMode target = into(out);
    const auto stats = extract_tar(archive, target, {}, count);
    EXPECT_EQ(calls, 1);  // before the entry; 100 bytes of data need no other
    const fs::path file = out / "big.img";
    if (const int refusal = length_refusal(out, size); refusal != 0) {
      ASSERT_FALSE(stats.has_value());
      EXPECT_EQ(stats.error(), ArchiveError(platform::IoError::from_errno(refusal).at(platform::path_text(file))));
      EXPECT_TRUE(fs::is_empty(out)) << "nothing is left behind";
    } else {
      ASSERT_TRUE(stats.has_value()) << error_message(stats.error());
      EXPECT_EQ(stats->bytes_out, size);
      EXPECT_EQ(fs::file_size(file), size);
      EXPECT_LT(allocated_bytes(file), 1u << 20);
      EXPECT_TRUE(morvek::testing::read_file_part(file, size / 2, data.size()) == data);
      fs::remove(file);
    }

    calls = 0;
    const auto tested = extract_tar(archive, ExtractMode::test(), {}, count);
    ASSERT_TRUE(tested.has_value()) << error_message(tested.error());
    EXPECT_EQ(tested->bytes_out, size);
    EXPECT_EQ(calls, 1);
  }
}

// GNU tar stores a hard link to a sparse file as a link entry after the file. Its copy
// keeps the file's holes: a 1 GiB file with a few KiB of data takes a few KiB twice, not
// a GiB of zeros for the link, and both read back as GNU tar extracts them. A cancel
// inside a link's copy leaves no file for the link.
TEST(ExtractTar, HardLinksToSparseFilesKeepTheirHoles) {
  TempFolder dir;
  constexpr uint64_t kSize = uint64_t{1} << 30;
  write_holey_file(dir / "src" / "disco.img", kSize,
                   {{0, random_bytes(5000, 1)}, {kSize / 2, random_bytes(3000, 2)}, {kSize - 100, random_bytes(100, 3)}});
  const bool holes = allocated_bytes(dir / "src" / "disco.img") < kSize / 2;
  if (!holes) std::cout << "[ SKIPPED  ] allocation check: the file system of " << dir.path() << " keeps no holes\n";
  fs::create_hard_link(dir / "src" / "disco.img", dir / "src" / "enlace.img");
  const fs::path archive = dir / "disco.tar";
  ASSERT_EQ(run_tool("tar -C " + quoted(dir / "src") + " --sparse --format=gnu -cf " + quoted(archive) +
                     " disco.img enlace.img"),
            0);
  ASSERT_LT(fs::file_size(archive), 64u * 1024);
  ASSERT_EQ(run_tool("mkdir " + quoted(dir / "gnu") + " && tar -C " + quoted(dir / "gnu") + " -xf " + quoted(archive)), 0);

  const fs::path out = dir / "out";
  const ExtractMode target = into(out);
  const auto stats = extract_tar(archive, target, {}, {});
  ASSERT_TRUE(stats.has_value()) << error_message(stats.error());
  EXPECT_EQ(stats->files, 2u);
  EXPECT_EQ(stats->bytes_out, 2 * kSize);
  for (const char* name : {"disco.img", "enlace.img"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(fs::file_size(out / name), kSize);
    if (holes) {
      EXPECT_LT(allocated_bytes(out / name), 1u << 20);
    }
    EXPECT_EQ(run_tool("cmp " + quoted(dir / "gnu" / name) + " " + quoted(out / name)), 0);
  }
  EXPECT_FALSE(fs::equivalent(out / "disco.img", out / "enlace.img"));

  // A link to a dense file of 4 MiB: its copy asks the callback as it goes (every 16th
  // read of 64 KiB), and a no there leaves the target and no link.
  write_file(dir / "dense" / "lleno.bin", random_bytes(4u << 20, 4));
  fs::create_hard_link(dir / "dense" / "lleno.bin", dir / "dense" / "otro.bin");
  ASSERT_EQ(run_tool("tar -C " + quoted(dir / "dense") + " -cf " + quoted(dir / "dense.tar") + " lleno.bin otro.bin"), 0);
  int link_calls = 0;
  const ExtractMode whole = into(dir / "dense-out");
  ASSERT_TRUE(extract_tar(dir / "dense.tar", whole, {}, calls_for("otro.bin", link_calls)).has_value());
  EXPECT_EQ(link_calls, 1 + 4);
  EXPECT_TRUE(read_file(dir / "dense-out" / "otro.bin") == read_file(dir / "dense" / "lleno.bin"));
  link_calls = 0;
  const ExtractMode cancelled = into(dir / "cancelled");
  EXPECT_EQ(extract_tar(dir / "dense.tar", cancelled, {}, calls_for("otro.bin", link_calls, 2)).error(),
            ArchiveError::cancelled());
  EXPECT_TRUE(read_file(dir / "cancelled" / "lleno.bin") == read_file(dir / "dense" / "lleno.bin"));
  EXPECT_FALSE(fs::exists(dir / "cancelled" / "otro.bin"));
}

// A damaged sparse map in a real archive stops the run with a damaged-header error and
// leaves no file for the entry.
TEST(ExtractTar, DamagedSparseMapFailsWithIo) {
  TempFolder dir;
  write_regions_file(dir / "src" / "s.bin", 2, 100'000, 10);
  ASSERT_EQ(run_tool("tar -C " + quoted(dir / "src") + " --format=gnu -S -cf " +
                     quoted(dir / "s.tar") + " s.bin"),
            0);
  std::string bytes = read_file(dir / "s.tar");
  // Make the real size (octal, at 483) smaller than the regions reach, and reseal.
  bytes.replace(483, 12, std::string("00000001000") + '\0');
  bytes.replace(148, 8, "        ");
  uint32_t sum = 0;
  for (size_t i = 0; i < 512; ++i) sum += static_cast<uint8_t>(bytes[i]);
  char checksum[8];
  std::snprintf(checksum, sizeof checksum, "%06o", sum);
  bytes.replace(148, 7, std::string(checksum, 6) + '\0');
  write_file(dir / "bad.tar", bytes);
  const ExtractMode target = into(dir / "out");
  const auto result = extract_tar(dir / "bad.tar", target, {}, {});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), ErrorKind::Io);
  EXPECT_EQ(result.error().detail(), "cabecera tar dañada: mapa de archivo disperso no válido");
  EXPECT_FALSE(fs::exists(dir / "out" / "s.bin"));
  EXPECT_EQ(list_tar(dir / "bad.tar", {}).error().kind(), ErrorKind::Io);
}

size_t thread_count() {
  size_t threads = 0;
  for ([[maybe_unused]] const auto& task : fs::directory_iterator("/proc/self/task")) ++threads;
  return threads;
}

// Compressed archives are decoded ahead on a thread of their own (xz blocks on several):
// however the run ends early (an unsafe entry after some data, a cancel, a stream that
// breaks off), every thread is gone when it returns, the error is the decoder's own, and
// no partial file stays.
TEST(ExtractTar, EarlyEndsOfCompressedArchivesStopTheDecodingAndLeaveNoPartialFile) {
  TempFolder dir;
  const std::string big = compressible_bytes(6'000'000);
  write_file(dir / "big.bin", big);
  python_tar(dir / "t.tar", "    add(t, 'small.txt', b'small')\n"
                            "    add(t, 'big.bin', open(" + quoted(dir / "big.bin") + ", 'rb').read())\n"
                            "    add(t, '../evil', b'bad')\n");
  struct Case {
    const char* archive;
    const char* command;  // run in `dir` on t.tar, writing the archive
    const char* truncated;
  };
  const Case cases[] = {
      {"t.tar.gz", "gzip -c t.tar", "flujo gzip truncado"},
      {"members.tar.gz", "split -b 1500000 t.tar m. && for p in m.*; do gzip -c $p; done", "flujo gzip truncado"},
      {"t.tar.bz2", "bzip2 -c t.tar", "flujo bzip2 truncado"},
      {"blocks.tar.xz", "xz -T2 --block-size=1MiB -c t.tar", "flujo xz truncado"},
      {"t.tar.zst", "zstd -q -c t.tar", "flujo zstd truncado"},
  };
  const size_t threads_before = thread_count();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.archive);
    const fs::path archive = dir / c.archive;
    ASSERT_EQ(run_tool("cd " + quoted(dir.path()) + " && (" + c.command + ") > " + quoted(archive)), 0);
    const std::string name = c.archive;

    const ExtractMode target = into(dir / ("unsafe-" + name));
    const auto unsafe = extract_tar(archive, target, {}, {});
    ASSERT_FALSE(unsafe.has_value());
    EXPECT_EQ(unsafe.error(), ArchiveError::unsafe_entry("../evil"));
    EXPECT_EQ(read_file(dir / ("unsafe-" + name) / "small.txt"), "small");
    EXPECT_TRUE(read_file(dir / ("unsafe-" + name) / "big.bin") == big);
    EXPECT_EQ(thread_count(), threads_before);

    int big_calls = 0;
    const ProgressFn stop_inside = [&](uint64_t, uint64_t, std::string_view entry) {
      return entry != "big.bin" || ++big_calls < 2;
    };
    const ExtractMode again = into(dir / ("cancel-" + name));
    EXPECT_EQ(extract_tar(archive, again, {}, stop_inside).error(), ArchiveError::cancelled());
    EXPECT_TRUE(fs::exists(dir / ("cancel-" + name) / "small.txt"));
    EXPECT_FALSE(fs::exists(dir / ("cancel-" + name) / "big.bin"));
    EXPECT_EQ(thread_count(), threads_before);

    const std::string whole = read_file(archive);
    write_file(dir / ("cut-" + name), whole.substr(0, whole.size() / 2));
    const ExtractMode cut = into(dir / ("cut-out-" + name));
    const auto broken = extract_tar(dir / ("cut-" + name), cut, {}, {});
    ASSERT_FALSE(broken.has_value());
    EXPECT_EQ(broken.error().kind(), ErrorKind::Io);
    EXPECT_EQ(broken.error().detail(), c.truncated);
    EXPECT_TRUE(fs::exists(dir / ("cut-out-" + name) / "small.txt"));
    EXPECT_FALSE(fs::exists(dir / ("cut-out-" + name) / "big.bin"));
    EXPECT_EQ(thread_count(), threads_before);
  }
}

// A compressed tar is decoded past its end blocks to the end of its stream: a stream cut
// short there or damaged in its last block or end record (a gzip trailer, an xz index and
// footer, a bzip2 end mark, a zstd checksum) fails every way of reading the archive with
// the decoder's error, as GNU tar fails it; zero bytes after the last gzip member or bzip2
// stream, and xz stream padding, are read past.
TEST(ExtractTar, CompressedArchivesAreReadToTheEndOfTheirStream) {
  TempFolder dir;
  write_file(dir / "d" / "small.txt", "pequeño");
  // Large enough for several pbzip2 streams and xz blocks.
  const std::string big = compressible_bytes(300'000);
  write_file(dir / "d" / "big.txt", big);
  ASSERT_EQ(run_tool("tar -C " + quoted(dir.path()) + " -cf " + quoted(dir / "t.tar") + " d"), 0);
  struct Case {
    const char* archive;
    const char* command;  // run in `dir` on t.tar, writing the archive to standard output
    size_t cut;           // bytes cut from its end
    size_t flipped;       // a byte this far from its end is turned over
    size_t padding;       // zero bytes after its end that are read past; 0: none are
    const char* codec;    // a word of every error of its decoder
  };
  const Case cases[] = {
      {"t.tar.gz", "gzip -c t.tar", 8, 9, 1000, "gzip"},
      {"pigz.tar.gz", "pigz -c t.tar", 8, 9, 1000, "gzip"},
      {"t.tar.xz", "xz -c t.tar", 12, 6, 1024, "xz"},
      {"blocks.tar.xz", "xz -T2 --block-size=64KiB -c t.tar", 12, 6, 1024, "xz"},
      {"t.tar.bz2", "bzip2 -c t.tar", 4, 3, 1000, "bzip2"},
      {"pbzip2.tar.bz2", "pbzip2 -b1 -c t.tar", 4, 3, 1000, "bzip2"},
      {"t.tar.zst", "zstd -q -c t.tar", 2, 1, 0, "zstd"},
  };
  // Each way of reading `archive` (list, test, extract into out/<tag>, one entry into
  // one/<tag>) by its name, with its error or none.
  const auto read_every_way = [&](const fs::path& archive, const std::string& tag) {
    const auto error_of = [](const auto& result) {
      return result ? std::nullopt : std::optional<ArchiveError>(result.error());
    };
    return std::vector<std::pair<std::string, std::optional<ArchiveError>>>{
        {"list", error_of(list_tar(archive, {}))},
        {"test", error_of(extract_tar(archive, ExtractMode::test(), {}, {}))},
        {"extract", error_of(extract_tar(archive, into(dir / "out" / tag), {}, {}))},
        {"one entry", error_of(extract_tar(archive, ExtractMode::one_entry("d/small.txt", dir / "one" / tag), {}, {}))}};
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.archive);
    const fs::path archive = dir / c.archive;
    ASSERT_EQ(run_tool("cd " + quoted(dir.path()) + " && " + c.command + " > " + quoted(archive)), 0);
    const std::string whole = read_file(archive);
    std::string flipped = whole;
    flipped[whole.size() - c.flipped] ^= '\xFF';
    std::vector<std::pair<std::string, std::string>> forms = {
        {"intact", whole}, {"cut", whole.substr(0, whole.size() - c.cut)}, {"flipped", flipped}};
    if (c.padding > 0) forms.emplace_back("padded", whole + std::string(c.padding, '\0'));
    for (const auto& [form, bytes] : forms) {
      SCOPED_TRACE(form);
      const std::string tag = form + "-" + c.archive;
      const fs::path copy = dir / tag;
      write_file(copy, bytes);
      const bool sound = form == "intact" || form == "padded";
      // GNU tar refuses the damaged ones too: the damage is real.
      if (!sound) {
        EXPECT_NE(run_tool("tar -xOf " + quoted(copy)), 0);
      }
      for (const auto& [way, error] : read_every_way(copy, tag)) {
        SCOPED_TRACE(way);
        if (sound) {
          EXPECT_FALSE(error.has_value()) << error_message(*error);
        } else {
          EXPECT_TRUE(error.has_value());
          if (!error) continue;
          EXPECT_EQ(error->kind(), ErrorKind::Io);
          EXPECT_TRUE(error->detail().contains(c.codec)) << error_message(*error);
        }
      }
      if (sound) {
        EXPECT_TRUE(read_file(dir / "out" / tag / "d" / "big.txt") == big);
        EXPECT_EQ(read_file(dir / "one" / tag), "pequeño");
      }
    }
  }
}

TEST(ExtractSingleStream, NamesTimesAndJobs) {
  TempFolder dir;
  write_file(dir / "notes.txt", "apuntes");
  ASSERT_EQ(run_tool("touch -d '2020-05-06 07:08:09 UTC' " + quoted(dir / "notes.txt")), 0);
  ASSERT_EQ(run_tool("cd " + quoted(dir.path()) + " && gzip -k notes.txt && xz -k notes.txt && "
                     "bzip2 -k notes.txt && zstd -q notes.txt && cp notes.txt.gz .gz"),
            0);
  const int64_t gzip_time = mtime_of(dir / "notes.txt");
  struct Case {
    const char* archive;
    const char* entry;
    bool carries_time;
  };
  for (const Case& c : {Case{"notes.txt.gz", "notes.txt", true}, Case{"notes.txt.xz", "notes.txt", false},
                        Case{"notes.txt.bz2", "notes.txt", false}, Case{"notes.txt.zst", "notes.txt", false},
                        Case{".gz", "archivo", true}}) {
    SCOPED_TRACE(c.archive);
    const fs::path out = dir / (std::string("out") + c.archive);
    const ExtractMode target = into(out);
    const auto stats = extract_single_stream(dir / c.archive, target, {}, {}).value();
    EXPECT_EQ(stats.output, out / c.entry);
    EXPECT_EQ(stats.files, 1u);
    EXPECT_EQ(stats.dirs, 0u);
    EXPECT_EQ(stats.bytes_out, 7u);
    EXPECT_EQ(stats.bytes_in, fs::file_size(dir / c.archive));
    EXPECT_EQ(read_file(out / c.entry), "apuntes");
    if (c.carries_time) EXPECT_EQ(mtime_of(out / c.entry), gzip_time);
    else EXPECT_NE(mtime_of(out / c.entry), gzip_time);
  }
  const ExtractMode other = ExtractMode::one_entry("x", dir / "T");
  const auto missing = extract_single_stream(dir / "notes.txt.gz", other, {}, {});
  EXPECT_EQ(missing.error(), ArchiveError::entry_not_found("x"));
  const ExtractMode wanted = ExtractMode::one_entry("notes.txt", dir / "T");
  EXPECT_EQ(extract_single_stream(dir / "notes.txt.gz", wanted, {}, {}).value().output, dir / "T");
  EXPECT_EQ(read_file(dir / "T"), "apuntes");

  write_file(dir / "broken.gz", read_file(dir / "notes.txt.gz").substr(0, 15));
  const ExtractMode broken = into(dir / "b");
  EXPECT_EQ(extract_single_stream(dir / "broken.gz", broken, {}, {}).error().kind(), ErrorKind::Io);
  EXPECT_FALSE(fs::exists(dir / "b" / "broken"));
}

}  // namespace
}  // namespace morvek
