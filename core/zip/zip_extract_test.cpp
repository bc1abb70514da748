// Extraction and listing of zip archives written by the usual tools, through the driver.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <functional>

#include "core/read/extract.h"
#include "core/common/volumes.h"
#include "core/zip/zip_reader.h"
#include "platform/file_system.h"
#include "tests/support/run_tool.h"
#include "tests/support/temp_folder.h"

namespace morvek {
namespace {

using testing::read_file;
using testing::run_tool;
using testing::write_file;

constexpr int64_t kEvenTime = 1'700'000'000;  // a whole, even second: DOS times keep it

// Writes a zip with python's zipfile: each (name, content) pair as a deflated entry. The
// contents travel through files beside the archive, so any bytes can be stored.
void python_zip(const std::filesystem::path& out,
                const std::vector<std::pair<std::string, std::string>>& entries) {
  const std::string script =
      "import sys, zipfile\n"
      "z = zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED)\n"
      "args = sys.argv[2:]\n"
      "for i in range(0, len(args), 2):\n"
      "    data = open(args[i + 1], 'rb').read()\n"
      "    z.writestr(zipfile.ZipInfo(args[i], (2023, 11, 14, 22, 13, 20)), data)\n"
      "z.close()\n";
  std::vector<std::string> args = {"python3", "-c", script, out.string()};
  for (size_t i = 0; i < entries.size(); ++i) {
    const auto content = out.string() + ".content" + std::to_string(i);
    write_file(content, entries[i].second);
    args.push_back(entries[i].first);
    args.push_back(content);
  }
  const auto run = run_tool(args);
  for (size_t i = 0; i < entries.size(); ++i) {
    std::filesystem::remove(out.string() + ".content" + std::to_string(i));
  }
  ASSERT_EQ(run.exit_code, 0) << run.output;
}

class ZipExtractTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* old = std::getenv("TMPDIR")) saved_tmpdir_ = old;
    std::filesystem::create_directory(dir_ / "tmp");
    ::setenv("TMPDIR", (dir_ / "tmp").c_str(), 1);
  }
  void TearDown() override {
    if (saved_tmpdir_) ::setenv("TMPDIR", saved_tmpdir_->c_str(), 1);
    else ::unsetenv("TMPDIR");
  }

  // A small tree: src/docs/, src/docs/a.txt, src/docs/sub/b.bin (random), src/empty.
  void make_tree() {
    write_file(dir_ / "src/docs/a.txt", "hello, zip\n");
    b_content_ = testing::random_bytes(300'000, 11);
    write_file(dir_ / "src/docs/sub/b.bin", b_content_);
    write_file(dir_ / "src/empty", "");
    for (const char* f : {"docs/a.txt", "docs/sub/b.bin", "empty"}) {
      struct timespec times[2] = {{kEvenTime, 0}, {kEvenTime, 0}};
      ::utimensat(AT_FDCWD, (dir_ / "src" / f).c_str(), times, 0);
    }
  }
  void expect_tree(const std::filesystem::path& root) {
    EXPECT_EQ(read_file(root / "docs/a.txt"), "hello, zip\n");
    EXPECT_EQ(read_file(root / "docs/sub/b.bin"), b_content_);
    EXPECT_EQ(read_file(root / "empty"), "");
    const auto info = platform::metadata(root / "docs/sub/b.bin");
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(platform::unix_seconds_from_file_time(info->modified), kEvenTime);
  }

  testing::TempFolder dir_;
  std::optional<std::string> saved_tmpdir_;
  std::string b_content_;
};

TEST_F(ZipExtractTest, ArchivesOfThePeerToolsComeOutTheSame) {
  make_tree();
  struct Tool {
    std::string name;
    std::vector<std::string> args;
    uint64_t files = 3;  // the tree's, and what the tool adds of its own
    uint64_t bytes = 11 + 300'000;
  };
  const std::string out = (dir_ / "peer.zip").string();
  const Tool tools[] = {
      {"zip", {"zip", "-qr", "-X", out, "docs", "empty"}},
      // Sizes after the data, the local ones left 0.
      {"zip -fd", {"zip", "-qr", "-X", "-fd", out, "docs", "empty"}},
      {"zip to a pipe", {"sh", "-c", "zip -qr -X - docs empty | cat > " + out}},
      // Read from standard input: local sizes in a ZIP64 field, central ones in place.
      {"zip from standard input",
       {"sh", "-c", "zip -qr -X " + out + " docs empty && cat docs/a.txt | zip -q " + out + " -"},
       4, 11 + 300'000 + 11},
      // A manifest beside the tree; its folder entry's local compressed size is 0, the
      // central one 2.
      {"jar", {"jar", "cf", out, "docs", "empty"}, 4},
      {"7zz", {"7zz", "a", "-tzip", "-bd", "-bso0", out, "docs", "empty"}},
      {"bsdtar", {"bsdtar", "--format", "zip", "-cf", out, "docs", "empty"}},
      {"python", {"python3", "-m", "zipfile", "-c", out, "docs", "empty"}},
  };
  for (const auto& tool : tools) {
    std::filesystem::remove(out);
    const auto made = run_tool(tool.args, dir_ / "src");
    ASSERT_EQ(made.exit_code, 0) << tool.name << ": " << made.output;
    const auto dest = dir_ / ("out_" + tool.name);
    const auto stats = extract_archive(out, ExtractMode::extract(dest));
    ASSERT_TRUE(stats.has_value()) << tool.name << ": " << error_message(stats.error());
    SCOPED_TRACE(tool.name);
    expect_tree(dest);
    EXPECT_EQ(stats->files, tool.files);
    const auto manifest_path = dest / "META-INF/MANIFEST.MF";
    const uint64_t manifest =
        std::filesystem::exists(manifest_path) ? read_file(manifest_path).size() : 0;
    EXPECT_EQ(stats->bytes_out, tool.bytes + manifest);
    EXPECT_EQ(stats->output, dest);
    EXPECT_TRUE(stats->skipped.empty());
  }
}

TEST_F(ZipExtractTest, PasswordsOfZipCryptoAndAes) {
  make_tree();
  struct Tool {
    std::string name;
    std::vector<std::string> args;
  };
  const std::string out = (dir_ / "locked.zip").string();
  const Tool tools[] = {
      {"zip -P", {"zip", "-qr", "-P", "secreto", out, "docs", "empty"}},
      {"7zz AES-256", {"7zz", "a", "-tzip", "-mem=AES256", "-psecreto", "-bd", "-bso0", out,
                       "docs", "empty"}},
      {"7zz ZipCrypto", {"7zz", "a", "-tzip", "-psecreto", "-bd", "-bso0", out, "docs", "empty"}},
  };
  for (const auto& tool : tools) {
    SCOPED_TRACE(tool.name);
    std::filesystem::remove(out);
    ASSERT_EQ(run_tool(tool.args, dir_ / "src").exit_code, 0);
    const auto dest = dir_ / "locked_out";
    std::filesystem::remove_all(dest);
    EXPECT_EQ(extract_archive(out, ExtractMode::extract(dest)).error(),
              ArchiveError::password_required());
    EXPECT_EQ(extract_archive(out, ExtractMode::extract(dest), "").error(),
              ArchiveError::password_required());
    // A wrong password fails the quick check or the data's own check; either way nothing
    // of the entry stays behind.
    EXPECT_EQ(extract_archive(out, ExtractMode::extract(dest), "otra").error(),
              ArchiveError::wrong_password());
    EXPECT_FALSE(std::filesystem::exists(dest / "docs/a.txt"));
    EXPECT_FALSE(std::filesystem::exists(dest / "docs/sub/b.bin"));
    const auto stats = extract_archive(out, ExtractMode::extract(dest), "secreto");
    ASSERT_TRUE(stats.has_value()) << error_message(stats.error());
    expect_tree(dest);

    const auto listing = list_entries(out);
    ASSERT_TRUE(listing.has_value());
    EXPECT_TRUE(listing->needs_password);
    EXPECT_FALSE(listing->names_hidden);
  }
}

// Many AES entries, so that keys are derived ahead of the entries, with one entry in the
// middle under another password: everything before it comes out, it fails with
// WrongPassword, nothing after it is written, and the progress calls are those of a run
// that met the entries one by one.
TEST_F(ZipExtractTest, AesKeysDerivedAheadKeepTheOrderOfFilesAndErrors) {
  const auto src = dir_ / "many";
  auto add = [&](const std::string& password, const std::vector<std::string>& names) {
    for (const auto& name : names) write_file(src / name, "contenido de " + name);
    std::vector<std::string> args = {"7zz", "a", "-tzip", "-mem=AES256", "-p" + password, "-bd", "-bso0",
                                     (dir_ / "many.zip").string()};
    args.insert(args.end(), names.begin(), names.end());
    ASSERT_EQ(run_tool(args, src).exit_code, 0);
  };
  std::vector<std::string> before, after;
  for (int i = 0; i < 20; ++i) before.push_back("a" + std::to_string(100 + i));
  for (int i = 0; i < 20; ++i) after.push_back("c" + std::to_string(100 + i));
  add("uno", before);
  add("dos", {"b_otra"});
  add("uno", after);
  const auto listing = list_entries(dir_ / "many.zip");
  ASSERT_TRUE(listing.has_value());
  ASSERT_EQ(listing->entries.size(), 41u);
  ASSERT_EQ(listing->entries[20].name, "b_otra");  // 7zz keeps the order of the additions

  for (const bool extract : {true, false}) {
    SCOPED_TRACE(extract ? "extract" : "test");
    const auto dest = dir_ / "many_out";
    std::filesystem::remove_all(dest);
    std::vector<std::string> names;
    const auto stats = extract_archive(dir_ / "many.zip", extract ? ExtractMode::extract(dest) : ExtractMode::test(),
                                       "uno", [&](uint64_t, uint64_t, std::string_view name) {
                                         names.emplace_back(name);
                                         return true;
                                       });
    ASSERT_FALSE(stats.has_value());
    EXPECT_EQ(stats.error(), ArchiveError::wrong_password());
    EXPECT_EQ(names, before);  // asked before each entry, up to the one that failed
    if (extract) {
      for (const auto& name : before) EXPECT_EQ(read_file(dest / name), "contenido de " + name);
      EXPECT_FALSE(std::filesystem::exists(dest / "b_otra"));
      for (const auto& name : after) EXPECT_FALSE(std::filesystem::exists(dest / name)) << name;
    }
  }

  // Only the wanted entry takes a key: the one after the other password opens.
  const auto target = dir_ / "one" / "c105";
  const auto one = extract_archive(dir_ / "many.zip", ExtractMode::one_entry("c105", target), "uno");
  ASSERT_TRUE(one.has_value()) << error_message(one.error());
  EXPECT_EQ(one->files, 1u);
  EXPECT_EQ(read_file(target), "contenido de c105");

  // A cancel in the middle stops there.
  const auto dest = dir_ / "cancelled";
  int calls = 0;
  const auto cancelled = extract_archive(dir_ / "many.zip", ExtractMode::extract(dest), "uno",
                                         [&](uint64_t, uint64_t, std::string_view) { return ++calls < 6; });
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_EQ(cancelled.error(), ArchiveError::cancelled());
  EXPECT_EQ(read_file(dest / before[4]), "contenido de " + before[4]);
  EXPECT_FALSE(std::filesystem::exists(dest / before[5]));
}

// A WinZip AES entry that passed its password verifier was opened with the key it was
// written with: data that then fails its authentication code, its CRC (AE-1) or its
// decompression is damaged, reported with the entry's name in every mode, and never a
// wrong password that the user would retype forever. A verifier that does not match stays
// a wrong password.
TEST_F(ZipExtractTest, DamagedAesDataIsReportedAsDamagedNotAsAWrongPassword) {
  std::string text;
  for (int i = 0; i < 400; ++i) text += "línea " + std::to_string(i) + " de un texto cifrado\n";
  write_file(dir_ / "src/a.txt", text);
  // 7zz writes AE-2 entries: no CRC stored, the authentication code is the only check.
  auto seven_zip = [&](const std::string& name, const std::string& level) {
    const auto path = dir_ / name;
    const auto made = run_tool({"7zz", "a", "-tzip", "-mem=AES256", "-psecreto", level, "-bd", "-bso0",
                                path.string(), "a.txt"},
                               dir_ / "src");
    EXPECT_EQ(made.exit_code, 0) << made.output;
    return path;
  };
  const auto stored = seven_zip("stored.zip", "-mx0");
  const auto deflated = seven_zip("deflated.zip", "-mx5");
  ASSERT_FALSE(HasFailure());

  // Where the entry's encrypted payload lies: after the salt and verifier, before the code.
  auto payload = [](const std::filesystem::path& path) {
    const auto archive = zip::ZipArchive::open_file(path);
    EXPECT_TRUE(archive.has_value());
    const auto span = archive->locate(0);
    EXPECT_TRUE(span.has_value());
    return std::pair<size_t, size_t>(span->data_offset + 16 + 2, span->data_end - 10);
  };
  const std::string ae2_mark = std::string("\x01\x99\x07\x00\x02\x00", 6) + "AE";
  struct Case {
    std::string label;
    std::filesystem::path archive;
    std::function<void(std::string& bytes, size_t begin, size_t end)> damage;
    std::string detail;  // empty: any text that names the entry
  };
  const Case cases[] = {
      {"a stored data byte", stored,
       [](std::string& b, size_t begin, size_t end) { b[(begin + end) / 2] ^= 0x04; },
       "código de autenticación incorrecto: a.txt"},
      {"a deflated data byte", deflated,
       [](std::string& b, size_t begin, size_t end) { b[(begin + end) / 2] ^= 0x04; }, ""},
      {"the authentication code", stored, [](std::string& b, size_t, size_t end) { b[end + 3] ^= 0x01; },
       "código de autenticación incorrecto: a.txt"},
      // Marked AE-1 in both headers, its CRC (0, as AE-2 stores it) is checked and fails.
      {"an AE-1 CRC", stored,
       [&](std::string& b, size_t, size_t) {
         for (size_t at = b.find(ae2_mark); at != std::string::npos; at = b.find(ae2_mark, at + 1)) {
           b[at + 4] = 1;
         }
       },
       "CRC incorrecto: a.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::string bytes = read_file(c.archive);
    const auto [begin, end] = payload(c.archive);
    c.damage(bytes, begin, end);
    ASSERT_NE(bytes, read_file(c.archive));
    const auto damaged = dir_ / "damaged.zip";
    write_file(damaged, bytes);
    const auto dest = dir_ / "out";
    const ExtractMode modes[] = {ExtractMode::extract(dest), ExtractMode::test(),
                                 ExtractMode::one_entry("a.txt", dir_ / "one" / "a.txt")};
    for (const ExtractMode& mode : modes) {
      const auto result = extract_archive(damaged, mode, "secreto");
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().kind(), ErrorKind::Io) << error_message(result.error());
      if (c.detail.empty()) {
        EXPECT_TRUE(result.error().detail().ends_with(": a.txt")) << result.error().detail();
      } else {
        EXPECT_EQ(result.error().detail(), c.detail);
      }
    }
    EXPECT_EQ(extract_archive(damaged, ExtractMode::test(), "otra").error(),
              ArchiveError::wrong_password());
  }
}

TEST_F(ZipExtractTest, UnsafeNamesStopTheRun) {
  const std::string unsafe[] = {"../x", "a/../../x", "/x", "C:x", "..\\..\\x", "\\\\srv\\x"};
  for (const auto& name : unsafe) {
    SCOPED_TRACE(name);
    const auto zip = dir_ / "evil.zip";
    python_zip(zip, {{"first.txt", "1"}, {name, "evil"}});
    const auto dest = dir_ / "d" / "dest";
    const auto stats = extract_archive(zip, ExtractMode::extract(dest));
    ASSERT_FALSE(stats.has_value());
    EXPECT_EQ(stats.error(), ArchiveError::unsafe_entry(name));
    EXPECT_EQ(read_file(dest / "first.txt"), "1") << "entries before it stay";
    EXPECT_FALSE(std::filesystem::exists(dir_ / "d/x"));
    EXPECT_FALSE(std::filesystem::exists(dir_ / "x"));
  }
  // Climbing back within the tree is allowed.
  python_zip(dir_ / "ok.zip", {{"a/../x", "inside"}});
  ASSERT_TRUE(extract_archive(dir_ / "ok.zip", ExtractMode::extract(dir_ / "ok")).has_value());
  EXPECT_EQ(read_file(dir_ / "ok/x"), "inside");
}

TEST_F(ZipExtractTest, LinksAreNeitherCreatedNorFollowed) {
  // A link stored by zip -y comes out as a plain file holding the link's text.
  std::filesystem::create_directories(dir_ / "src");
  std::filesystem::create_symlink("/etc/passwd", dir_ / "src/link");
  ASSERT_EQ(run_tool({"zip", "-qy", (dir_ / "l.zip").string(), "link"}, dir_ / "src").exit_code, 0);
  ASSERT_TRUE(extract_archive(dir_ / "l.zip", ExtractMode::extract(dir_ / "l")).has_value());
  const auto own = platform::metadata(dir_ / "l/link", platform::FollowLinks::No);
  ASSERT_TRUE(own.has_value());
  EXPECT_EQ(own->type, platform::FileType::Regular);

  // A link already in the destination never carries an entry outside.
  std::filesystem::create_directories(dir_ / "outside");
  std::filesystem::create_directories(dir_ / "dest");
  std::filesystem::create_directory_symlink(dir_ / "outside", dir_ / "dest/up");
  python_zip(dir_ / "through.zip", {{"up/planted.txt", "x"}});
  EXPECT_EQ(extract_archive(dir_ / "through.zip", ExtractMode::extract(dir_ / "dest")).error(),
            ArchiveError::unsafe_entry("up/planted.txt"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "outside/planted.txt"));
}

TEST_F(ZipExtractTest, FoldersFilesAndReplacedFiles) {
  python_zip(dir_ / "t.zip", {{"a/", ""}, {"a/b.txt", "new"}});
  write_file(dir_ / "D/a/b.txt", "old and longer content");
  const auto stats = extract_archive(dir_ / "t.zip", ExtractMode::extract(dir_ / "D"));
  ASSERT_TRUE(stats.has_value());
  EXPECT_EQ(stats->files, 1u);
  EXPECT_EQ(stats->dirs, 1u);
  EXPECT_EQ(read_file(dir_ / "D/a/b.txt"), "new");
}

TEST_F(ZipExtractTest, TestModeWritesNothingAndNamesTheArchiveRead) {
  python_zip(dir_ / "t.zip", {{"a/", ""}, {"a/b.txt", "abc"}, {"c", "de"}});
  const auto stats = extract_archive(dir_ / "t.zip", ExtractMode::test());
  ASSERT_TRUE(stats.has_value());
  EXPECT_EQ(stats->files, 2u);
  EXPECT_EQ(stats->dirs, 1u);
  EXPECT_EQ(stats->bytes_out, 5u);
  EXPECT_EQ(stats->output, dir_ / "t.zip");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "t"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "a"));
}

TEST_F(ZipExtractTest, OneEntryWritesOnlyThatEntryToTheTarget) {
  python_zip(dir_ / "t.zip", {{"a/b.txt", "bee"}, {"a/c.txt", "sea"}});
  for (const char* request : {"a/b.txt", "a/b.txt/"}) {
    const auto target = dir_ / "open" / "deep" / "b.txt";
    std::filesystem::remove_all(dir_ / "open");
    const auto stats = extract_archive(dir_ / "t.zip", ExtractMode::one_entry(request, target));
    ASSERT_TRUE(stats.has_value());
    EXPECT_EQ(stats->files, 1u);
    EXPECT_EQ(stats->output, target);
    EXPECT_EQ(read_file(target), "bee");
  }
  const auto none =
      extract_archive(dir_ / "t.zip", ExtractMode::one_entry("A/b.txt", dir_ / "never"));
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->files, 0u);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "never"));
}

struct Call {
  uint64_t done, total;
  std::string name;
  friend bool operator==(const Call&, const Call&) = default;
};

TEST_F(ZipExtractTest, ProgressBeforeEachEntryEvery16ReadsAndAtTheEnd) {
  const std::string big = testing::random_bytes(5 * 1024 * 1024, 5);  // at least 80 reads
  python_zip(dir_ / "p.zip", {{"small", "12345"}, {"big", big}});
  std::vector<Call> calls;
  const auto stats = extract_archive(dir_ / "p.zip", ExtractMode::extract(dir_ / "P"), "",
                                     [&](uint64_t d, uint64_t t, std::string_view n) {
                                       calls.push_back({d, t, std::string(n)});
                                       return true;
                                     });
  ASSERT_TRUE(stats.has_value());
  const uint64_t total = 5 + big.size();
  // The small entry needs fewer than 16 reads: it is reported once, before it starts.
  ASSERT_GE(calls.size(), 4u);
  EXPECT_EQ(calls[0], (Call{0, total, "small"}));
  EXPECT_EQ(calls[1], (Call{5, total, "big"}));
  for (size_t i = 2; i + 1 < calls.size(); ++i) {
    EXPECT_EQ(calls[i].name, "big");
    EXPECT_GT(calls[i].done, calls[i - 1].done);
    EXPECT_LE(calls[i].done, total);  // the 80th read ends the entry
  }
  // Reads return at most 64 KiB, so 16 of them cover at most 1 MiB.
  EXPECT_LE(calls[2].done - 5, 16u * 65536u);
  EXPECT_EQ(calls.back(), (Call{total, total, ""}));
}

TEST_F(ZipExtractTest, CancellingRemovesThePartialEntry) {
  const std::string big = testing::random_bytes(5 * 1024 * 1024, 5);
  python_zip(dir_ / "p.zip", {{"small", "12345"}, {"big", big}});
  int calls = 0;
  const auto stats = extract_archive(dir_ / "p.zip", ExtractMode::extract(dir_ / "P"), "",
                                     [&](uint64_t, uint64_t, std::string_view) { return ++calls < 3; });
  ASSERT_FALSE(stats.has_value());
  EXPECT_EQ(stats.error(), ArchiveError::cancelled());
  EXPECT_EQ(read_file(dir_ / "P/small"), "12345");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "P/big"));

  // A no to the closing call still cancels, with every file in place.
  int seen = 0;
  const auto last = extract_archive(dir_ / "p.zip", ExtractMode::extract(dir_ / "Q"), "",
                                    [&](uint64_t, uint64_t, std::string_view name) {
                                      ++seen;
                                      return !name.empty();
                                    });
  ASSERT_FALSE(last.has_value());
  EXPECT_EQ(last.error(), ArchiveError::cancelled());
  EXPECT_EQ(read_file(dir_ / "Q/big"), big);
}

TEST_F(ZipExtractTest, DriverChecksComeFirst) {
  EXPECT_EQ(extract_archive(dir_ / "missing.dat", ExtractMode::test()).error(),
            ArchiveError::unsupported((dir_ / "missing.dat").string()));
  EXPECT_EQ(extract_archive(dir_ / "missing.zip", ExtractMode::test()).error(),
            ArchiveError::path_not_found(dir_ / "missing.zip"));
  std::filesystem::create_directory(dir_ / "folder.zip");
  EXPECT_EQ(extract_archive(dir_ / "folder.zip", ExtractMode::test()).error(),
            ArchiveError::path_not_found(dir_ / "folder.zip"));
  // The destination is made before the archive is read, and goes again with the failure.
  write_file(dir_ / "broken.zip", "not a zip at all");
  const auto broken = extract_archive(dir_ / "broken.zip", ExtractMode::extract(dir_ / "B"));
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().kind(), ErrorKind::Zip);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "B"));
}

TEST_F(ZipExtractTest, VolumeSetsAreJoinedFromAnyVolume) {
  const std::string big = testing::random_bytes(2 * 1024 * 1024 + 100, 9);
  python_zip(dir_ / "v.zip", {{"big", big}});
  ASSERT_EQ(run_tool({"split", "-b", "1M", "-d", "-a", "3", "--numeric-suffixes=1", "v.zip",
                      "v.zip."},
                     dir_.path())
                .exit_code,
            0);
  std::filesystem::remove(dir_ / "v.zip");
  const auto stats = extract_archive(dir_ / "v.zip.002", ExtractMode::extract(dir_ / "V"));
  ASSERT_TRUE(stats.has_value()) << error_message(stats.error());
  EXPECT_EQ(read_file(dir_ / "V/big"), big);
  const auto tested = extract_archive(dir_ / "v.zip.001", ExtractMode::test());
  ASSERT_TRUE(tested.has_value());
  EXPECT_EQ(tested->output.filename(), "v.zip");
  EXPECT_NE(tested->output.parent_path(), dir_.path());
  const auto listing = list_entries(dir_ / "v.zip.003");
  ASSERT_TRUE(listing.has_value());
  ASSERT_EQ(listing->entries.size(), 1u);
  EXPECT_EQ(listing->entries[0].size, big.size());
}

// Two deflated entries written by python, the second's local header laid out as the
// form says: CRC and sizes in place; left 0 with a data descriptor after the data (written
// to a pipe); or marked with their values in a ZIP64 field.
enum class LocalForm { Sizes, Descriptor, Zip64 };

void python_zip_in_form(const std::filesystem::path& out, LocalForm form) {
  const char* script =
      "import subprocess, sys, zipfile\n"
      "form, out = sys.argv[1], sys.argv[2]\n"
      "f = open(out, 'wb')\n"
      "pipe = subprocess.Popen(['cat'], stdin=subprocess.PIPE, stdout=f)\n"
      "with zipfile.ZipFile(pipe.stdin if form == 'descriptor' else f, 'w') as z:\n"
      "    for name, data in (('docs/a.txt', b'primera ' * 200), ('docs/b.txt', b'segunda ' * 300)):\n"
      "        info = zipfile.ZipInfo(name, (2023, 11, 14, 22, 13, 20))\n"
      "        info.compress_type = zipfile.ZIP_DEFLATED\n"
      "        with z.open(info, 'w', force_zip64=form == 'zip64') as w: w.write(data)\n"
      "pipe.stdin.close()\n"
      "pipe.wait()\n"
      "f.close()\n";
  const char* names[] = {"sizes", "descriptor", "zip64"};
  const auto run = run_tool({"python3", "-c", script, names[static_cast<int>(form)], out.string()});
  ASSERT_EQ(run.exit_code, 0) << run.output;
}

// The second entry's local header changed alone, its central record left as it was.
// Where the two disagree on how to read the entry, it is damaged: testing, extracting and
// writing that entry alone fail before anything is written, naming the entry and what
// differs. Fields a data descriptor stands in for, and flags that do not change the
// reading, may differ. Morvek refuses only what unzip or 7-Zip fails too, and takes only
// what 7-Zip takes.
TEST_F(ZipExtractTest, LocalHeadersThatDisagreeWithTheDirectoryAreDamaged) {
  struct Case {
    const char* label;
    LocalForm form;
    size_t at;     // from the local header's start; past the 30 fixed bytes, from the name's end
    uint8_t mask;  // xored into that byte
    const char* differs;  // what the error names; none: the entry reads
  };
  constexpr size_t kAfterName = 1000;  // offsets from kAfterName on count from the name's end
  const Case cases[] = {
      {"intact", LocalForm::Sizes, 0, 0, nullptr},
      {"encrypted flag", LocalForm::Sizes, 6, 0x01, "indicadores"},
      {"data descriptor flag set", LocalForm::Sizes, 6, 0x08, "indicadores"},
      {"compression option flag", LocalForm::Sizes, 6, 0x02, nullptr},
      {"UTF-8 flag", LocalForm::Sizes, 7, 0x08, nullptr},
      {"method", LocalForm::Sizes, 8, 0x08, "método"},
      {"CRC", LocalForm::Sizes, 14, 0x01, "CRC"},
      {"compressed size", LocalForm::Sizes, 18, 0x01, "tamaños"},
      {"uncompressed size", LocalForm::Sizes, 22, 0x01, "tamaños"},
      {"name's case", LocalForm::Sizes, 30, 0x20, "nombre"},
      {"name's last byte", LocalForm::Sizes, 39, 0x01, "nombre"},
      {"descriptor, intact", LocalForm::Descriptor, 0, 0, nullptr},
      {"descriptor, CRC", LocalForm::Descriptor, 14, 0x01, nullptr},
      {"descriptor, compressed size", LocalForm::Descriptor, 18, 0x01, nullptr},
      {"descriptor, uncompressed size", LocalForm::Descriptor, 22, 0x01, nullptr},
      {"descriptor flag cleared", LocalForm::Descriptor, 6, 0x08, "indicadores"},
      {"descriptor, name", LocalForm::Descriptor, 30, 0x20, "nombre"},
      {"ZIP64, intact", LocalForm::Zip64, 0, 0, nullptr},
      {"ZIP64, uncompressed size in the field", LocalForm::Zip64, kAfterName + 4, 0x01, "tamaños"},
      {"ZIP64, compressed size in the field", LocalForm::Zip64, kAfterName + 12, 0x01, "tamaños"},
      {"ZIP64, CRC", LocalForm::Zip64, 14, 0x01, "CRC"},
  };
  const std::string second = "docs/b.txt";
  std::string second_content;
  for (int i = 0; i < 300; ++i) second_content += "segunda ";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const auto archive = dir_ / "local.zip";
    python_zip_in_form(archive, c.form);
    std::string bytes = read_file(archive);
    {
      const auto zip = zip::ZipArchive::open_file(archive);
      ASSERT_TRUE(zip.has_value());
      ASSERT_EQ(zip->entry(1).name, second);
      const size_t at = c.at < kAfterName ? c.at : 30 + second.size() + (c.at - kAfterName);
      bytes[zip->entry(1).local_header_offset + at] ^= static_cast<char>(c.mask);
    }
    write_file(archive, bytes);

    const auto dest = dir_ / "L";
    const ExtractMode modes[] = {ExtractMode::test(), ExtractMode::extract(dest),
                                 ExtractMode::one_entry(second, dir_ / "uno.txt")};
    for (const ExtractMode& mode : modes) {
      const auto run = extract_archive(archive, mode);
      if (c.differs == nullptr) {
        EXPECT_TRUE(run.has_value()) << error_message(run.error());
      } else {
        ASSERT_FALSE(run.has_value());
        EXPECT_EQ(run.error(), ArchiveError::zip(std::string("la cabecera local no coincide con el "
                                                             "directorio central (") +
                                                 c.differs + "): " + second));
      }
    }
    if (c.differs == nullptr) {
      EXPECT_EQ(read_file(dest / second), second_content);
    } else {
      EXPECT_FALSE(std::filesystem::exists(dest));
      EXPECT_FALSE(std::filesystem::exists(dir_ / "uno.txt"));
    }
    std::filesystem::remove_all(dest);
    std::filesystem::remove(dir_ / "uno.txt");

    const int unzip = run_tool({"unzip", "-tqq", archive.string()}).exit_code;
    const int seven = run_tool({"7zz", "t", "-bd", "-bso0", archive.string()}).exit_code;
    if (c.differs == nullptr) {
      EXPECT_EQ(seven, 0) << "7-Zip fails what Morvek takes";
    } else {
      EXPECT_TRUE(unzip != 0 || seven != 0) << "unzip and 7-Zip take what Morvek refuses";
    }
  }
}

TEST_F(ZipExtractTest, ListingGivesNamesSizesFlagsAndTimes) {
  python_zip(dir_ / "l.zip", {{"a/", ""}, {"a/b.txt", "abc"}, {"nodate", ""}});
  const auto listing = list_entries(dir_ / "l.zip");
  ASSERT_TRUE(listing.has_value());
  ASSERT_EQ(listing->entries.size(), 3u);
  EXPECT_EQ(listing->entries[0].name, "a/");
  EXPECT_TRUE(listing->entries[0].is_dir);
  EXPECT_EQ(listing->entries[1].name, "a/b.txt");
  EXPECT_EQ(listing->entries[1].size, 3u);
  EXPECT_FALSE(listing->entries[1].encrypted);
  ASSERT_TRUE(listing->entries[1].modified.has_value());
  // 2023-11-14 22:13:20 local time, as python wrote it.
  const int64_t local = 1'700'000'000;
  EXPECT_EQ(platform::unix_seconds_from_file_time(*listing->entries[1].modified),
            local - platform::local_utc_offset());
  EXPECT_FALSE(listing->needs_password);
}

}  // namespace
}  // namespace morvek
