// How listing, extraction and testing read the entries that carry no data (folders, links,
// devices, FIFOs), old-style folders, GNU dumpdirs, hard links, and the headers that are
// no entries, through the plain and the compressed paths, compared with GNU tar.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "core/codec/stream_codec_test_util.h"
#include "core/common/extract_rules.h"
#include "core/read/extract.h"
#include "core/tar/tar_extract.h"
#include "core/tar/tar_header.h"
#include "core/tar/tar_listing.h"
#include "tests/support/temp_folder.h"

namespace morvek {
namespace {

namespace fs = std::filesystem;
using morvek::testing::quoted;
using morvek::testing::read_file;
using morvek::testing::run_tool;
using morvek::testing::TempFolder;
using morvek::testing::write_file;

constexpr int64_t kTime = 1'600'000'000;

void append_header(std::string& out, std::string_view name, char type, uint64_t size,
                   std::string_view link = {}) {
  auto header = tar::gnu_entry_header(name, type, 0644, size, kTime);
  if (!link.empty()) {
    // The link name goes in at 157; the checksum (at 148, spaces while summed) is redone.
    std::copy(link.begin(), link.end(), header.end() - tar::kBlockSize + 157);
    const auto block = std::span(header).last(tar::kBlockSize);
    std::fill_n(block.begin() + 148, 8, ' ');
    unsigned sum = 0;
    for (uint8_t b : block) sum += b;
    char checksum[8];
    std::snprintf(checksum, sizeof checksum, "%06o", sum);
    std::copy_n(checksum, 7, block.begin() + 148);
  }
  out.append(header.begin(), header.end());
}

void append_file(std::string& out, std::string_view name, std::string_view content) {
  append_header(out, name, tar::kTypeFile, content.size());
  out += content;
  out.append(tar::padding_after(content.size()), '\0');
}

// Everything under `root` by relative path: "d" for a folder, else "f:" and the bytes.
std::map<std::string, std::string> tree_of(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& item : fs::recursive_directory_iterator(root)) {
    const std::string relative = fs::relative(item.path(), root).generic_string();
    out[relative] = item.is_directory() ? "d" : "f:" + read_file(item.path());
  }
  return out;
}

// The names and folder flags a listing gives, in order ("name/" for a folder).
std::vector<std::string> listed_names(const ArchiveListing& listing) {
  std::vector<std::string> out;
  for (const ArchiveEntryInfo& entry : listing.entries) {
    out.push_back(entry.name + (entry.is_dir && !entry.name.ends_with('/') ? "/" : ""));
  }
  return out;
}

// What GNU tar extracts from `archive` into `folder`.
std::map<std::string, std::string> gnu_tar_tree(const fs::path& archive, const fs::path& folder) {
  fs::create_directories(folder);
  EXPECT_EQ(run_tool("tar -C " + quoted(folder) + " -xf " + quoted(archive)), 0) << archive;
  return tree_of(folder);
}

// The archive listed, tested and extracted by the driver, each compared with what is
// expected and the extraction with GNU tar's.
void expect_read_like_gnu_tar(const fs::path& archive, const std::vector<std::string>& listed,
                              uint64_t files, uint64_t dirs) {
  SCOPED_TRACE(archive.filename().string());
  const auto listing = list_entries(archive);
  ASSERT_TRUE(listing.has_value()) << error_message(listing.error());
  EXPECT_EQ(listed_names(*listing), listed);
  const auto tested = extract_archive(archive, ExtractMode::test());
  ASSERT_TRUE(tested.has_value()) << error_message(tested.error());
  EXPECT_EQ(tested->files, files);
  EXPECT_EQ(tested->dirs, dirs);
  const fs::path ours = archive.parent_path() / ("ours-" + archive.filename().string());
  const auto extracted = extract_archive(archive, ExtractMode::extract(ours));
  ASSERT_TRUE(extracted.has_value()) << error_message(extracted.error());
  EXPECT_EQ(extracted->files, files);
  EXPECT_EQ(extracted->dirs, dirs);
  EXPECT_EQ(tree_of(ours), gnu_tar_tree(archive, archive.parent_path() / ("gnu-" + archive.filename().string())));
}

// A file, then a header whose size field says 255 but that no data follows (as POSIX has it
// for these types, and as python's own test archive holds), then a file: both are listed
// and extracted, plain or through gzip (the hard link, to the first file, as its copy).
TEST(TarEntriesWithoutData, TheEntriesAfterThemAreListedAndExtracted) {
  const std::pair<char, const char*> cases[] = {
      {tar::kTypeHardLink, "hard"}, {tar::kTypeSymlink, "sym"}, {tar::kTypeCharDevice, "chr"},
      {tar::kTypeBlockDevice, "blk"}, {tar::kTypeDirectory, "dir/"}, {tar::kTypeFifo, "fifo"},
  };
  TempFolder dir;
  const auto time = unix_seconds_to_file_time(kTime);
  for (const auto& [type, name] : cases) {
    const bool folder = type == tar::kTypeDirectory;  // listed (with is_dir) and created
    const bool link = type == tar::kTypeHardLink;     // extracted as a copy, not listed
    std::string bytes;
    append_file(bytes, "one.txt", "first");
    append_header(bytes, name, type, 255, link ? "one.txt" : "");
    append_file(bytes, "two.txt", "second");
    bytes.append(2 * tar::kBlockSize, '\0');
    const std::string stem = "type" + std::to_string(int{type});
    write_file(dir / (stem + ".tar"), bytes);
    ASSERT_EQ(run_tool("gzip -k " + quoted(dir / (stem + ".tar"))), 0);

    std::vector<ArchiveEntryInfo> expected;
    expected.push_back({.name = "one.txt", .size = 5, .is_dir = false, .modified = time});
    if (folder) expected.push_back({.name = name, .size = 0, .is_dir = true, .modified = time});
    expected.push_back({.name = "two.txt", .size = 6, .is_dir = false, .modified = time});

    for (const std::string& archive : {stem + ".tar", stem + ".tar.gz"}) {
      SCOPED_TRACE(archive);
      const auto listing = list_tar(dir / archive, {});
      ASSERT_TRUE(listing.has_value()) << error_message(listing.error());
      EXPECT_EQ(listing->entries, expected);

      const fs::path out = dir / ("out-" + archive);
      fs::create_directories(out);
      const auto stats = extract_tar(dir / archive, ExtractMode::extract(out), {}, {});
      ASSERT_TRUE(stats.has_value()) << error_message(stats.error());
      EXPECT_EQ(stats->files, link ? 3u : 2u);
      EXPECT_EQ(stats->dirs, folder ? 1u : 0u);
      EXPECT_EQ(stats->bytes_out, link ? 16u : 11u);
      std::map<std::string, std::string> tree = {{"one.txt", "f:first"}, {"two.txt", "f:second"}};
      if (folder) tree["dir"] = "d";
      if (link) tree["hard"] = "f:first";
      EXPECT_EQ(tree_of(out), tree);
    }
  }
}

// Old tars mark folders only by a final '/' on a regular entry: a v7 tar of a tree lists
// them as folders and extracts as bsdtar extracts it.
TEST(TarEntriesWithoutData, AnOldStyleTarOfATreeReadsLikeBsdtarReadsIt) {
  TempFolder dir;
  write_file(dir / "src" / "tree" / "top.txt", "arriba");
  write_file(dir / "src" / "tree" / "a" / "b" / "deep.txt", "hondo");
  write_file(dir / "src" / "tree" / "c" / "side.txt", "");
  fs::create_directories(dir / "src" / "tree" / "empty");
  const fs::path archive = dir / "v7.tar";
  fs::create_directories(dir / "by-bsdtar");
  ASSERT_EQ(run_tool("bsdtar --format v7 -C " + quoted(dir / "src") + " -cf " + quoted(archive) +
                     " tree && bsdtar -C " + quoted(dir / "by-bsdtar") + " -xf " + quoted(archive)),
            0);

  const auto listing = list_tar(archive, {});
  ASSERT_TRUE(listing.has_value()) << error_message(listing.error());
  std::map<std::string, bool> listed;  // name -> is_dir
  for (const ArchiveEntryInfo& entry : listing->entries) listed[entry.name] = entry.is_dir;
  const std::map<std::string, bool> expected = {
      {"tree/", true},          {"tree/top.txt", false}, {"tree/a/", true},
      {"tree/a/b/", true},      {"tree/a/b/deep.txt", false}, {"tree/c/", true},
      {"tree/c/side.txt", false}, {"tree/empty/", true}};
  EXPECT_EQ(listed, expected);

  const fs::path out = dir / "by-us";
  fs::create_directories(out);
  const auto stats = extract_tar(archive, ExtractMode::extract(out), {}, {});
  ASSERT_TRUE(stats.has_value()) << error_message(stats.error());
  EXPECT_EQ(stats->files, 3u);
  EXPECT_EQ(stats->dirs, 5u);
  const auto tree = tree_of(out);
  EXPECT_EQ(tree, tree_of(dir / "by-bsdtar"));
  EXPECT_EQ(tree.at("tree/a/b/deep.txt"), "f:hondo");
}

// A regular entry named with a final '/' is a folder and carries no data, whatever its size
// field says: the entries after it are read from the next header on, as GNU tar and bsdtar
// read them, never from inside another entry's data.
TEST(TarOldStyleFolders, ASizeFieldSwallowsNothing) {
  TempFolder dir;
  // "x/" says 4096 bytes: twelve files follow at once, the first four where its data would be.
  std::string sized;
  append_header(sized, "x/", tar::kTypeFile, 4096);
  std::vector<std::string> od_listed = {"x/"};
  for (int i = 0; i < 12; ++i) {
    const std::string name = "x/f" + std::string(i < 10 ? "0" : "") + std::to_string(i);
    append_file(sized, name, "datos " + name);
    od_listed.push_back(name);
  }
  sized.append(2 * tar::kBlockSize, '\0');
  write_file(dir / "od.tar", sized);
  // "x/" says 512 bytes, then inner.tar, a tar of evil.txt: reading x/'s data would give
  // evil.txt from inside inner.tar and lose inner.tar and after.txt.
  std::string inner;
  append_file(inner, "evil.txt", "malo");
  std::string smuggle;
  append_header(smuggle, "x/", tar::kTypeOldFile, 512);
  append_file(smuggle, "inner.tar", inner);
  append_file(smuggle, "after.txt", "después");
  smuggle.append(2 * tar::kBlockSize, '\0');
  write_file(dir / "smuggle.tar", smuggle);
  ASSERT_EQ(run_tool("cd " + quoted(dir.path()) + " && gzip -k od.tar smuggle.tar"), 0);

  for (const char* archive : {"od.tar", "od.tar.gz"}) expect_read_like_gnu_tar(dir / archive, od_listed, 12, 1);
  for (const char* archive : {"smuggle.tar", "smuggle.tar.gz"}) {
    expect_read_like_gnu_tar(dir / archive, {"x/", "inner.tar", "after.txt"}, 2, 1);
    EXPECT_EQ(read_file(dir / ("ours-" + std::string(archive)) / "inner.tar"), inner);
  }
}

// GNU tar's incremental archives hold each folder as a 'D' entry whose data lists its
// contents: every folder is listed and created, the empty one included, in both GNU
// formats, at level 0 and at level 1 (which holds only what changed, and every folder).
TEST(TarDumpDirs, IncrementalArchivesKeepTheirFolders) {
  TempFolder dir;
  for (const char* format : {"gnu", "oldgnu"}) {
    const std::string f = format;
    const fs::path tree = dir / ("src-" + f);
    write_file(tree / "d" / "a.txt", "uno");
    write_file(tree / "d" / "sub" / "b.txt", "dos");
    fs::create_directories(tree / "d" / "empty");
    const std::string src = quoted(tree);
    const std::string snar = quoted(dir / (f + ".snar"));
    const std::string level1 = quoted(dir / (f + "-1.snar"));
    ASSERT_EQ(run_tool("tar -C " + src + " --format=" + f + " --listed-incremental=" + snar + " -cf " +
                       quoted(dir / (f + "-0.tar")) + " d"),
              0);
    ASSERT_EQ(run_tool("cp " + snar + " " + level1 + " && echo tres > " + quoted(tree / "d" / "sub" / (f + ".txt")) +
                       " && tar -C " + src + " --format=" + f + " --listed-incremental=" + level1 + " -cf " +
                       quoted(dir / (f + "-1.tar")) + " d"),
              0);
    const std::vector<std::string> folders = {"d/", "d/empty/", "d/sub/"};
    std::vector<std::string> level0 = folders;
    level0.insert(level0.end(), {"d/a.txt", "d/sub/b.txt"});
    expect_read_like_gnu_tar(dir / (f + "-0.tar"), level0, 2, 3);
    std::vector<std::string> changed = folders;
    changed.push_back("d/sub/" + f + ".txt");
    expect_read_like_gnu_tar(dir / (f + "-1.tar"), changed, 1, 3);
    EXPECT_TRUE(fs::is_directory(dir / ("ours-" + f + "-1.tar") / "d" / "empty"));
  }
}

// Headers that carry no entry of their own, and padding after a compressed stream, refuse
// nothing: a GNU volume label (its size field all NUL), a Solaris 'X' extended header
// (named like an absolute path, read as the pax header it is), zero bytes after the last
// gzip or bzip2 stream (the listing finds the real size behind them).
TEST(TarHeadersWithoutEntries, AreReadPastLikeGnuTarReadsThem) {
  TempFolder dir;
  write_file(dir / "src" / "d" / "f.txt", "etiquetado");
  for (const char* format : {"gnu", "oldgnu"}) {
    const fs::path archive = dir / (std::string("labelled-") + format + ".tar");
    ASSERT_EQ(run_tool("tar -C " + quoted(dir / "src") + " --format=" + format + " -V ETIQUETA -cf " +
                       quoted(archive) + " d"),
              0);
    ASSERT_EQ(read_file(archive)[156], tar::kTypeGnuVolumeLabel);
    ASSERT_EQ(read_file(archive).substr(124, 12), std::string(12, '\0'));
    expect_read_like_gnu_tar(archive, {"d/", "d/f.txt"}, 1, 1);
  }

  const std::string records = "34 path=misc/regtype-suntar-largo\n";
  std::string sun;
  append_header(sun, "/tmp/PaxHeaders.378/regtype-suntar", tar::kTypeSolarisPaxHeader, records.size());
  sun += records;
  sun.append(tar::padding_after(records.size()), '\0');
  append_file(sun, "misc/regtype-suntar", "del sol");
  sun.append(2 * tar::kBlockSize, '\0');
  write_file(dir / "suntar.tar", sun);
  expect_read_like_gnu_tar(dir / "suntar.tar", {"misc/regtype-suntar-largo"}, 1, 0);

  const std::string content = "relleno de cinta\n";
  write_file(dir / "p", content);
  ASSERT_EQ(run_tool("cd " + quoted(dir.path()) + " && gzip -c p > p.gz && bzip2 -c p > p.bz2 && "
                     "head -c 512 /dev/zero | tee -a p.gz >> p.bz2"),
            0);
  for (const char* archive : {"p.gz", "p.bz2"}) {
    SCOPED_TRACE(archive);
    const auto listing = list_entries(dir / archive);
    ASSERT_TRUE(listing.has_value()) << error_message(listing.error());
    ASSERT_EQ(listing->entries.size(), 1u);
    EXPECT_EQ(listing->entries[0].name, "p");
    EXPECT_EQ(listing->entries[0].size, std::string(archive) == "p.gz" ? content.size() : 0u);
    const auto tested = extract_archive(dir / archive, ExtractMode::test());
    ASSERT_TRUE(tested.has_value()) << error_message(tested.error());
    EXPECT_EQ(tested->bytes_out, content.size());
    const fs::path out = dir / (std::string("out-") + archive);
    const auto extracted = extract_archive(dir / archive, ExtractMode::extract(out));
    ASSERT_TRUE(extracted.has_value()) << error_message(extracted.error());
    EXPECT_EQ(read_file(out / "p"), content);
  }
}

// A hard link that carries data of its own is the file that data makes; one without data
// whose target this run did not extract before it fails the run naming the link (GNU tar
// and bsdtar fail such an archive too), in extraction and in a test alike; one to a link
// that is never created is passed over like that link.
TEST(TarHardLinks, WithDataOrWithoutATargetNeverVanish) {
  TempFolder dir;
  struct Case {
    const char* archive;
    const char* body;  // python adding members to `t`
    std::vector<std::string> listed;
    std::optional<std::string> error;  // the run's error text, else it succeeds
    uint64_t files = 0;
    uint64_t bytes = 0;
    std::map<std::string, std::string> tree = {};
  };
  const Case cases[] = {
      {"body.tar", "    add(t, 'b', b'HELLO', tarfile.LNKTYPE, 'zz', {'size': '5'})\n", {"b"}, {}, 1, 5,
       {{"b", "f:HELLO"}}},
      {"body-over-target.tar",
       "    add(t, 'zz', b'target')\n    add(t, 'b', b'HELLO', tarfile.LNKTYPE, 'zz', {'size': '5'})\n",
       {"zz", "b"}, {}, 2, 11, {{"zz", "f:target"}, {"b", "f:HELLO"}}},
      {"absent.tar", "    add(t, 'b', type=tarfile.LNKTYPE, link='zz')\n    add(t, 'c', b'after')\n", {"c"},
       "no se encontró el destino del enlace duro b: zz"},
      {"later.tar", "    add(t, 'b', type=tarfile.LNKTYPE, link='t')\n    add(t, 't', b'target')\n", {"t"},
       "no se encontró el destino del enlace duro b: t"},
      {"unsafe.tar", "    add(t, 'b', type=tarfile.LNKTYPE, link='../../etc/passwd')\n", {},
       "no se encontró el destino del enlace duro b: ../../etc/passwd"},
      {"folder.tar", "    add(t, 'd/', type=tarfile.DIRTYPE)\n    add(t, 'b', type=tarfile.LNKTYPE, link='d')\n",
       {"d/"}, "no se encontró el destino del enlace duro b: d"},
      {"earlier.tar", "    add(t, 't', b'target')\n    add(t, 'b', type=tarfile.LNKTYPE, link='t')\n", {"t"}, {},
       2, 12, {{"t", "f:target"}, {"b", "f:target"}}},
      {"to-symlink.tar",
       "    add(t, 's', type=tarfile.SYMTYPE, link='t')\n    add(t, 'b', type=tarfile.LNKTYPE, link='s')\n", {}, {}, 0,
       0},
  };
  std::string script =
      "import io, tarfile\n"
      "def add(t, name, data=b'', type=tarfile.REGTYPE, link='', pax=None):\n"
      "    i = tarfile.TarInfo(name); i.type = type; i.linkname = link; i.size = len(data)\n"
      "    i.pax_headers = pax or {}\n"
      "    t.addfile(i, io.BytesIO(data) if data else None)\n";
  for (const Case& c : cases) {
    script += "with tarfile.open(" + quoted(dir / c.archive) + ", 'w', format=tarfile.PAX_FORMAT) as t:\n" + c.body;
  }
  write_file(dir / "make.py", script);
  ASSERT_EQ(run_tool("python3 " + quoted(dir / "make.py")), 0);

  for (const Case& c : cases) {
    SCOPED_TRACE(c.archive);
    const fs::path archive = dir / c.archive;
    const auto listing = list_entries(archive);
    ASSERT_TRUE(listing.has_value()) << error_message(listing.error());
    EXPECT_EQ(listed_names(*listing), c.listed);
    const fs::path out = dir / (std::string("out-") + c.archive);
    const auto extracted = extract_archive(archive, ExtractMode::extract(out));
    const auto tested = extract_archive(archive, ExtractMode::test());
    if (c.error) {
      const ArchiveError expected(platform::IoError::custom(platform::IoErrorKind::Other, *c.error));
      EXPECT_EQ(extracted.error(), expected);
      EXPECT_EQ(tested.error(), expected);
      // GNU tar refuses it too.
      fs::create_directories(dir / "gnu");
      EXPECT_NE(run_tool("tar -C " + quoted(dir / "gnu") + " -xf " + quoted(archive)), 0);
      continue;
    }
    ASSERT_TRUE(extracted.has_value()) << error_message(extracted.error());
    ASSERT_TRUE(tested.has_value()) << error_message(tested.error());
    for (const OperationStats& stats : {*extracted, *tested}) {
      EXPECT_EQ(stats.files, c.files);
      EXPECT_EQ(stats.bytes_out, c.bytes);
    }
    EXPECT_EQ(tree_of(out), c.tree);
  }
}

}  // namespace
}  // namespace morvek
