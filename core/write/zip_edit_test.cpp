#include "core/write/zip_edit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <tuple>

#include "core/write/inputs.h"
#include "core/zip/zip_format.h"
#include "core/zip/zip_reader.h"
#include "tests/support/file_size_limit.h"
#include "tests/support/run_tool.h"
#include "tests/support/temp_folder.h"

namespace morvek {
namespace {

using testing::read_file;
using testing::run_tool;
using testing::write_file;

// python's zipfile: entries given as name and content, an optional archive comment.
void python_zip(const std::filesystem::path& out, const std::vector<std::string>& names,
                const std::string& comment = "") {
  const std::string script =
      "import sys, zipfile\n"
      "z = zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED)\n"
      "z.comment = sys.argv[2].encode()\n"
      "for n in sys.argv[3:]:\n"
      "    z.writestr(n, '' if n.endswith('/') else 'content of ' + n)\n"
      "z.close()\n";
  std::vector<std::string> args = {"python3", "-c", script, out.string(), comment};
  args.insert(args.end(), names.begin(), names.end());
  const auto run = run_tool(args);
  ASSERT_EQ(run.exit_code, 0) << run.output;
}

std::vector<std::string> names_in(const std::filesystem::path& archive) {
  auto zip = zip::ZipArchive::open_file(archive);
  EXPECT_TRUE(zip.has_value());
  std::vector<std::string> out;
  if (zip) {
    for (const auto& e : zip->entries()) out.push_back(e.name);
  }
  return out;
}

class ZipEditTest : public ::testing::Test {
 protected:
  std::filesystem::path archive() const { return dir_ / "a.zip"; }
  // The files beside the archive whose names an edit's temporary files could have.
  std::vector<std::string> temporaries() const {
    std::vector<std::string> found;
    for (const auto& item : std::filesystem::directory_iterator(dir_.path())) {
      const std::string name = item.path().filename().string();
      if (name.starts_with("a.zip.") && name.ends_with(".tmp")) found.push_back(name);
    }
    std::sort(found.begin(), found.end());
    return found;
  }
  void expect_no_temporaries() { EXPECT_EQ(temporaries(), std::vector<std::string>{}); }
  testing::TempFolder dir_;
};

TEST_F(ZipEditTest, RemovesANameAndEverythingUnderIt) {
  const std::vector<std::string> all = {"docs", "docs/", "docs/a.txt", "docs/sub/b.txt",
                                        "docs2/x.txt", "Docs/a.txt", "docs\\a.txt"};
  for (const char* request : {"docs", "docs/", "docs//"}) {
    SCOPED_TRACE(request);
    std::filesystem::remove(archive());
    python_zip(archive(), all, "kept?");
    const auto stats = remove_from_zip(archive(), {request}, std::nullopt, {});
    ASSERT_TRUE(stats.has_value()) << error_message(stats.error());
    EXPECT_EQ(names_in(archive()),
              (std::vector<std::string>{"docs2/x.txt", "Docs/a.txt", "docs\\a.txt"}));
    EXPECT_EQ(stats->files, 3u);
    EXPECT_EQ(stats->dirs, 0u);
    EXPECT_EQ(stats->bytes_in, 0u);
    EXPECT_EQ(stats->bytes_out, std::filesystem::file_size(archive()));
    EXPECT_EQ(stats->output, archive());
    // A rebuild starts without the old comment; the result is a valid zip for others too.
    EXPECT_TRUE(zip::ZipArchive::open_file(archive())->comment().empty());
    const auto tested = run_tool({"unzip", "-tq", archive().string()});
    EXPECT_EQ(tested.exit_code, 0) << tested.output;
    expect_no_temporaries();
  }
}

TEST_F(ZipEditTest, NothingMatchingKeepsEverythingAndTheComment) {
  python_zip(archive(), {"a/", "a/b.txt", "c.txt"}, "the comment");
  std::vector<std::pair<uint64_t, std::string>> calls;
  const auto stats = remove_from_zip(archive(), {"zzz"}, std::nullopt,
                                     [&](uint64_t done, uint64_t, std::string_view name) {
                                       calls.emplace_back(done, std::string(name));
                                       return true;
                                     });
  ASSERT_TRUE(stats.has_value());
  EXPECT_EQ(names_in(archive()), (std::vector<std::string>{"a/", "a/b.txt", "c.txt"}));
  EXPECT_EQ(stats->files, 2u);
  EXPECT_EQ(stats->dirs, 1u);
  const auto zip = zip::ZipArchive::open_file(archive());
  ASSERT_TRUE(zip.has_value());
  EXPECT_EQ(std::string(zip->comment().begin(), zip->comment().end()), "the comment");
  ASSERT_EQ(calls.size(), 1u) << "only the closing report";
  EXPECT_EQ(calls[0].second, "");
  expect_no_temporaries();
}

TEST_F(ZipEditTest, RemovingEverythingLeavesAnEmptyArchive) {
  python_zip(archive(), {"a.txt", "b.txt"});
  const auto stats = remove_from_zip(archive(), {"a.txt", "b.txt"}, std::nullopt, {});
  ASSERT_TRUE(stats.has_value());
  EXPECT_TRUE(names_in(archive()).empty());
  EXPECT_EQ(stats->files + stats->dirs, 0u);
  const auto listed = run_tool({"python3", "-c",
                                "import sys, zipfile; print(len(zipfile.ZipFile(sys.argv[1]).namelist()))",
                                archive().string()});
  EXPECT_EQ(listed.exit_code, 0);
  EXPECT_EQ(listed.output, "0\n");
}

class EncryptedEditTest : public ZipEditTest {
 protected:
  void SetUp() override {
    write_file(dir_ / "src/secret.txt", std::string(5000, 's') + "secret end");
    write_file(dir_ / "src/plain.txt", "plain content");
    write_file(dir_ / "src/other.txt", "other content");
    ASSERT_EQ(run_tool({"7zz", "a", "-tzip", "-mem=AES256", "-pclave", "-bd", "-bso0",
                        archive().string(), "secret.txt"},
                       dir_ / "src")
                  .exit_code,
              0);
    ASSERT_EQ(run_tool({"7zz", "a", "-tzip", "-bd", "-bso0", archive().string(), "plain.txt",
                        "other.txt"},
                       dir_ / "src")
                  .exit_code,
              0);
    original_ = read_file(archive());
    const auto zip = zip::ZipArchive::open_file(archive());
    ASSERT_TRUE(zip.has_value());
    for (const auto& e : zip->entries()) original_crc_[e.name] = {e.method, e.crc32};
  }
  std::string original_;
  std::map<std::string, std::pair<uint16_t, uint32_t>> original_crc_;
};

TEST_F(EncryptedEditTest, KeptEncryptedEntriesNeedThePassword) {
  EXPECT_EQ(remove_from_zip(archive(), {"plain.txt"}, std::nullopt, {}).error(),
            ArchiveError::password_required());
  EXPECT_EQ(remove_from_zip(archive(), {"plain.txt"}, "", {}).error(),
            ArchiveError::password_required());
  EXPECT_EQ(read_file(archive()), original_);
  expect_no_temporaries();

  // Dropping the encrypted entry itself needs none: the rest is copied raw.
  ASSERT_TRUE(remove_from_zip(archive(), {"secret.txt"}, std::nullopt, {}).has_value());
  auto names = names_in(archive());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"other.txt", "plain.txt"}));
  const auto tested = run_tool({"unzip", "-tq", archive().string()});
  EXPECT_EQ(tested.exit_code, 0) << tested.output;
}

TEST_F(EncryptedEditTest, WithThePasswordEncryptedEntriesAreWrittenAgainAsAes) {
  ASSERT_TRUE(remove_from_zip(archive(), {"plain.txt"}, "clave", {}).has_value());
  const auto zip = zip::ZipArchive::open_file(archive());
  ASSERT_TRUE(zip.has_value());
  ASSERT_EQ(zip->size(), 2u);
  const size_t secret = zip->entry(0).name == "secret.txt" ? 0 : 1;
  EXPECT_EQ(zip->entry(secret).name, "secret.txt");
  EXPECT_EQ(zip->entry(secret).method, 99);
  EXPECT_EQ(zip->entry(secret).compression, 8);
  EXPECT_EQ(zip->entry(1 - secret).name, "other.txt");
  const auto& other = zip->entry(1 - secret);
  EXPECT_EQ((std::pair<uint16_t, uint32_t>{other.method, other.crc32}), original_crc_["other.txt"])
      << "a plain entry is copied as it was";
  const auto tested = run_tool({"7zz", "t", "-pclave", "-bd", archive().string()});
  EXPECT_EQ(tested.exit_code, 0) << tested.output;
  const auto printed = run_tool({"7zz", "e", "-so", "-pclave", archive().string(), "secret.txt"});
  EXPECT_EQ(printed.output, std::string(5000, 's') + "secret end");
}

TEST_F(EncryptedEditTest, AWrongPasswordLeavesTheArchiveAlone) {
  EXPECT_EQ(remove_from_zip(archive(), {"plain.txt"}, "mala", {}).error(),
            ArchiveError::wrong_password());
  EXPECT_EQ(read_file(archive()), original_);
  expect_no_temporaries();
}

// The rebuilt archive (or the new entries being written for it) cannot grow for lack of
// room: that is the disk's failure, not the password's, and the user reads the name of the
// archive they edit, not of the file it was being rebuilt in.
TEST_F(ZipEditTest, AWriteFailureIsIoNamingTheArchive) {
  write_file(dir_ / "src/secret.bin", testing::random_bytes(2 * 1024 * 1024, 3));
  write_file(dir_ / "src/plain.txt", "plain content");
  write_file(dir_ / "src/nuevo.bin", testing::random_bytes(300'000, 4));
  struct Case {
    const char* what;
    std::function<void()> make;  // the archive to edit
    std::function<Result<OperationStats>()> edit;
  };
  const std::vector<Case> cases = {
      {"re-encrypting a kept entry",
       [&] {
         ASSERT_EQ(run_tool({"7zz", "a", "-tzip", "-mem=AES256", "-pclave", "-bd", "-bso0",
                             archive().string(), "secret.bin", "plain.txt"},
                            dir_ / "src")
                       .exit_code,
                   0);
       },
       [&] { return remove_from_zip(archive(), {"plain.txt"}, "clave", {}); }},
      {"adding a file", [&] { python_zip(archive(), {"a.txt"}); },
       [&] {
         const auto entries = collect_inputs({dir_ / "src/nuevo.bin"});
         EXPECT_TRUE(entries.has_value());
         return add_to_zip(archive(), *entries, CompressionLevel::Store, std::nullopt, {});
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(archive());
    c.make();
    const std::string before = read_file(archive());
    Result<OperationStats> edited;
    {
      testing::FileSizeLimit limit(256 * 1024);
      edited = c.edit();
    }
    ASSERT_FALSE(edited.has_value());
    EXPECT_EQ(edited.error().kind(), ErrorKind::Io) << error_message(edited.error());
    EXPECT_EQ(edited.error().detail(), "IO error for operation on " + archive().string() + ": " +
                                           platform::IoError::from_errno(EFBIG).text());
    EXPECT_EQ(read_file(archive()), before);
    expect_no_temporaries();
  }
}

TEST_F(ZipEditTest, CancelsBeforeTheRenameButNotAfterIt) {
  python_zip(archive(), {"a.txt", "b.txt", "c.txt"});
  const std::string before = read_file(archive());
  const auto cancelled = remove_from_zip(archive(), {"a.txt"}, std::nullopt,
                                         [](uint64_t, uint64_t, std::string_view) { return false; });
  EXPECT_EQ(cancelled.error(), ArchiveError::cancelled());
  EXPECT_EQ(read_file(archive()), before);
  expect_no_temporaries();

  // Once the archive has been replaced, a no at the closing report undoes nothing.
  const auto done = remove_from_zip(archive(), {"a.txt"}, std::nullopt,
                                    [](uint64_t, uint64_t, std::string_view name) {
                                      return !name.empty();
                                    });
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(names_in(archive()), (std::vector<std::string>{"b.txt", "c.txt"}));
}

// Another program puts a shorter archive in place while the edit reads the old one: the
// archive is no longer the file the edit read, so the edit fails and leaves the program's
// file alone.
TEST_F(ZipEditTest, ANewArchiveShortOfTheKeptEntriesNeverReplacesTheOld) {
  python_zip(archive(), {"a.txt", "b.txt", "c.txt"});
  python_zip(dir_ / "corto.zip", {"a.txt"});
  const std::string shorter = read_file(dir_ / "corto.zip");
  ZipRewrite how;
  how.drop = [&](std::string_view name) {
    if (name == "c.txt") std::filesystem::rename(dir_ / "corto.zip", archive());
    return false;
  };
  const auto result = rewrite_zip(archive(), how);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), ErrorKind::Io) << error_message(result.error());
  EXPECT_EQ(result.error().detail(), "IO error for operation on " + archive().string() +
                                         ": el archivo cambió mientras se editaba");
  EXPECT_EQ(read_file(archive()), shorter);
  expect_no_temporaries();
}

// The edits' own rules for the file they replace: its permission bits stay, a link to it
// stays a link, and no file beside it is ever taken from someone else.
// Every file of `folder` (not below it) with its bytes: what a refused edit must leave.
std::map<std::string, std::string> files_in(const std::filesystem::path& folder) {
  std::map<std::string, std::string> found;
  for (const auto& item : std::filesystem::directory_iterator(folder)) {
    if (item.is_regular_file()) found[item.path().filename().string()] = read_file(item.path());
  }
  return found;
}

// Turns the byte at `offset` of `file` into its complement.
void flip_byte(const std::filesystem::path& file, uint64_t offset) {
  std::string bytes = read_file(file);
  ASSERT_LT(offset, bytes.size());
  bytes[offset] = static_cast<char>(~bytes[offset]);
  write_file(file, bytes);
}

class ZipEditFileTest : public ZipEditTest {
 protected:
  void SetUp() override { write_file(dir_ / "src/nuevo.txt", "nuevo"); }
  Result<OperationStats> add(const std::filesystem::path& target,
                             std::optional<std::string> password = std::nullopt) {
    auto entries = collect_inputs({dir_ / "src/nuevo.txt"});
    EXPECT_TRUE(entries.has_value());
    return add_to_zip(target, *entries, CompressionLevel::Balanced, std::move(password), {});
  }
  // Each way of editing a.zip that holds a.txt and b.txt: the rebuild, the copy, the add.
  using Edit = std::function<Result<OperationStats>()>;
  std::vector<std::pair<std::string, Edit>> edits() {
    return {
        {"remove", [this] { return remove_from_zip(archive(), {"a.txt"}, std::nullopt, {}); }},
        {"remove nothing", [this] { return remove_from_zip(archive(), {"zzz"}, std::nullopt, {}); }},
        {"add", [this] { return add(archive()); }},
    };
  }
  // Each edit, on its own copy of orig.zip, fails with `error` and changes no file.
  void expect_each_refused(const std::vector<std::pair<std::string, Edit>>& cases,
                           const ArchiveError& error) {
    for (const auto& [what, edit] : cases) {
      SCOPED_TRACE(what);
      std::filesystem::copy_file(dir_ / "orig.zip", archive(),
                                 std::filesystem::copy_options::overwrite_existing);
      const auto before = files_in(dir_.path());
      const auto refused = edit();
      ASSERT_FALSE(refused.has_value());
      EXPECT_EQ(refused.error(), error) << error_message(refused.error());
      EXPECT_EQ(files_in(dir_.path()), before);
    }
  }
};

TEST_F(ZipEditFileTest, TheRebuiltArchiveKeepsThePermissionBits) {
  python_zip(dir_ / "orig.zip", {"a.txt", "b.txt"});
  for (const auto& [what, edit] : edits()) {
    for (auto mode : {std::filesystem::perms(0600), std::filesystem::perms(0640),
                      std::filesystem::perms(0755)}) {
      SCOPED_TRACE(what + " " + std::to_string(static_cast<int>(mode)));
      std::filesystem::copy_file(dir_ / "orig.zip", archive(),
                                 std::filesystem::copy_options::overwrite_existing);
      std::filesystem::permissions(archive(), mode);
      ASSERT_TRUE(edit().has_value());
      EXPECT_EQ(std::filesystem::status(archive()).permissions(), mode);
    }
  }
}

TEST_F(ZipEditFileTest, ALinkToTheArchiveIsEditedThroughAndStays) {
  std::filesystem::create_directory(dir_ / "real");
  python_zip(dir_ / "real/a.zip", {"a.txt", "b.txt"});
  const auto link = dir_ / "enlace.zip";
  std::filesystem::create_symlink("real/a.zip", link);

  const auto removed = remove_from_zip(link, {"a.txt"}, std::nullopt, {});
  ASSERT_TRUE(removed.has_value()) << error_message(removed.error());
  const auto added = add(link);
  ASSERT_TRUE(added.has_value()) << error_message(added.error());
  EXPECT_EQ(added->output, link);

  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(std::filesystem::read_symlink(link), "real/a.zip");
  EXPECT_EQ(names_in(dir_ / "real/a.zip"), (std::vector<std::string>{"b.txt", "nuevo.txt"}));
  EXPECT_EQ(added->bytes_out, std::filesystem::file_size(dir_ / "real/a.zip"));
  for (const auto& item : std::filesystem::recursive_directory_iterator(dir_.path())) {
    EXPECT_EQ(item.path().string().find(".tmp"), std::string::npos) << item.path();
  }
}

// Files left beside the archive by a crash of an older version (fixed names) or by anyone
// else are neither in an edit's way nor touched by it.
TEST_F(ZipEditFileTest, LeftoversBesideTheArchiveNeitherBlockNorChange) {
  const std::vector<std::string> leftovers = {"a.zip.agregar.tmp", "a.zip.nuevo.0123456789abcdef.tmp",
                                              "a.zip.nuevo.tmp", "a.zip.parte0.tmp"};
  for (const std::string& name : leftovers) write_file(dir_ / name, "ajeno " + name);
  for (const auto& [what, edit] : edits()) {
    SCOPED_TRACE(what);
    python_zip(archive(), {"a.txt", "b.txt"});
    const auto edited = edit();
    ASSERT_TRUE(edited.has_value()) << error_message(edited.error());
    EXPECT_EQ(temporaries(), leftovers);
    for (const std::string& name : leftovers) EXPECT_EQ(read_file(dir_ / name), "ajeno " + name);
  }
  EXPECT_EQ(names_in(archive()), (std::vector<std::string>{"a.txt", "b.txt", "nuevo.txt"}));
}

// Whoever may write beside the archive puts a link to a private zip in place of an edit's
// temporary file once it is written: the edit reads and renames only what it wrote, and
// leaves the link and the private zip alone.
TEST_F(ZipEditFileTest, ATemporaryFileSwappedForALinkIsNeverFollowed) {
  python_zip(dir_ / "privado.zip", {"s1.txt", "s2.txt", "s3.txt"});
  const std::string secret = read_file(dir_ / "privado.zip");
  struct Case {
    const char* what;
    const char* swapped;   // what the names of the swapped files hold
    const char* at_name;   // the progress call at which they are swapped ("": the first unnamed)
    bool add;              // else remove a.txt
    std::vector<std::string> entries;  // the archive's afterwards; none: refused, unchanged
  };
  const Case cases[] = {
      {"the additions, while written", ".agregar.", "", true, {"a.txt", "b.txt", "c.txt", "nuevo.txt"}},
      {"the new archive, while the additions are written", ".nuevo.", "", true, {}},
      {"the rebuilt archive, before its last entry", ".nuevo.", "c.txt", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& item : std::filesystem::directory_iterator(dir_.path())) {
      if (item.path().filename().string().starts_with("a.zip")) std::filesystem::remove(item.path());
    }
    python_zip(archive(), {"a.txt", "b.txt", "c.txt"});
    const std::string before = read_file(archive());
    std::vector<std::filesystem::path> swapped;
    const ProgressFn swap = [&](uint64_t, uint64_t, std::string_view name) {
      if (!swapped.empty() || name != c.at_name) return true;
      for (const std::string& temporary : temporaries()) {
        if (temporary.find(c.swapped) == std::string::npos) continue;
        swapped.push_back(dir_ / temporary);
        std::filesystem::rename(swapped.back(), dir_ / ("apartado" + std::to_string(swapped.size())));
        std::filesystem::create_symlink(dir_ / "privado.zip", swapped.back());
      }
      return true;
    };
    Result<OperationStats> edited;
    if (c.add) {
      const auto entries = collect_inputs({dir_ / "src/nuevo.txt"});
      ASSERT_TRUE(entries.has_value());
      edited = add_to_zip(archive(), *entries, CompressionLevel::Balanced, std::nullopt, swap);
    } else {
      edited = remove_from_zip(archive(), {"a.txt"}, std::nullopt, swap);
    }
    ASSERT_FALSE(swapped.empty());
    for (const auto& link : swapped) EXPECT_TRUE(std::filesystem::is_symlink(link)) << link;
    EXPECT_EQ(read_file(dir_ / "privado.zip"), secret);
    EXPECT_EQ(std::filesystem::symlink_status(archive()).type(), std::filesystem::file_type::regular);
    if (!c.entries.empty()) {
      ASSERT_TRUE(edited.has_value()) << error_message(edited.error());
      EXPECT_EQ(names_in(archive()), c.entries);
      continue;
    }
    ASSERT_FALSE(edited.has_value());
    EXPECT_EQ(edited.error().detail(), "IO error for operation on " + swapped.front().string() +
                                           ": el archivo temporal fue reemplazado");
    EXPECT_EQ(read_file(archive()), before);
  }
}

// Traditional encryption checks a password against one byte: about one wrong password in
// 256 opens the entry. An add that would copy the encrypted entries raw must still refuse
// such a password rather than encrypt the new entries with it.
TEST_F(ZipEditFileTest, AMistypedPasswordThatPassesTheQuickCheckIsRefused) {
  write_file(dir_ / "cifr/secret.txt", std::string(3000, 's'));
  ASSERT_EQ(run_tool({"zip", "-q", "-P", "clave", archive().string(), "secret.txt"}, dir_ / "cifr")
                .exit_code,
            0);
  const std::string before = read_file(archive());
  std::optional<std::string> passes_check;
  {
    const auto zip = zip::ZipArchive::open_file(archive());
    ASSERT_TRUE(zip.has_value());
    ASSERT_EQ(zip->entry(0).encryption, zip::Encryption::ZipCrypto);
    for (int i = 0; i < 20000 && !passes_check; ++i) {
      const std::string candidate = "mala" + std::to_string(i);
      if (zip->open_entry(0, candidate).has_value()) passes_check = candidate;
    }
  }
  ASSERT_TRUE(passes_check.has_value());

  const auto refused = add(archive(), *passes_check);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), ArchiveError::wrong_password());
  EXPECT_EQ(read_file(archive()), before);
  expect_no_temporaries();

  // The right password adds; the old entry is copied raw, still traditionally encrypted.
  ASSERT_TRUE(add(archive(), "clave").has_value());
  const auto zip = zip::ZipArchive::open_file(archive());
  ASSERT_TRUE(zip.has_value());
  ASSERT_EQ(zip->size(), 2u);
  EXPECT_EQ(zip->entry(0).encryption, zip::Encryption::ZipCrypto);
  EXPECT_EQ(zip->entry(1).encryption, zip::Encryption::WinZipAes);
  const auto tested = run_tool({"7zz", "t", "-pclave", "-bd", archive().string()});
  EXPECT_EQ(tested.exit_code, 0) << tested.output;
}

// The password an edit is given must be the archive's before anything is written: an add
// encrypts its new entries with it, a remove writes the kept encrypted entries again with
// it. Whatever entries the archive holds, the check must read one that proves the password
// (content under a checksum, or an authentication code) and, without one, make every quick
// check there is. Each archive is made by a peer; `typo` passes the check bytes of
// `typo_passes` (what a single quick check would have accepted) and fails those of
// `typo_fails`; a plainly wrong password fails them all.
TEST_F(ZipEditFileTest, TheEditPasswordCheckProvesThePassword) {
  using Files = std::vector<std::string>;
  struct Tool {
    Files args;  // run in src/, the archive's path appended after the options
    Files names;
  };
  struct Case {
    std::string what;
    std::vector<Tool> made_by;
    std::optional<std::string> removes;  // else an add of nuevo.txt
    Files typo_passes;                   // empty: no typo is tried
    Files typo_fails;
  };
  const Files zip_crypto = {"zip", "-q", "-P", "clave"};
  const Files lzma = {"7zz", "a", "-tzip", "-m0=LZMA", "-pclave", "-bd", "-bso0"};
  const Files deflate = {"7zz", "a", "-tzip", "-m0=Deflate", "-pclave", "-bd", "-bso0"};
  const Files aes = {"7zz", "a", "-tzip", "-mem=AES256", "-pclave", "-bd", "-bso0"};
  const std::vector<Case> cases = {
      {"empty traditional entries, add", {{zip_crypto, {"v1.txt", "v2.txt"}}}, {}, {"v1.txt"}, {"v2.txt"}},
      {"empty traditional entries, remove", {{zip_crypto, {"v1.txt", "v2.txt"}}}, "v1.txt", {"v2.txt"}, {"v1.txt"}},
      {"empty beside full, add", {{zip_crypto, {"v1.txt", "datos.txt"}}}, {}, {"v1.txt"}, {}},
      {"empty beside full, remove the full one", {{zip_crypto, {"v1.txt", "datos.txt"}}}, "datos.txt", {"v1.txt"}, {}},
      {"aes, empty beside full, remove the full one", {{aes, {"v1.txt", "datos.txt"}}}, "datos.txt", {}, {}},
      {"lzma beside deflate, add", {{lzma, {"corto.txt"}}, {deflate, {"datos.txt"}}}, {}, {"corto.txt"}, {}},
      {"lzma only, add", {{lzma, {"corto.txt", "datos.txt"}}}, {}, {"corto.txt"}, {"datos.txt"}},
  };
  write_file(dir_ / "src/v1.txt", "");
  write_file(dir_ / "src/v2.txt", "");
  // LZMA makes corto.txt the smallest encrypted entry; datos.txt does not compress.
  std::string corto;
  for (int i = 0; i < 40; ++i) corto += "corto ";
  write_file(dir_ / "src/corto.txt", corto);
  write_file(dir_ / "src/datos.txt", testing::random_bytes(4000, 7));

  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(dir_ / "orig.zip");
    for (const Tool& tool : c.made_by) {
      Files args = tool.args;
      args.push_back((dir_ / "orig.zip").string());
      args.insert(args.end(), tool.names.begin(), tool.names.end());
      const auto made = run_tool(args, dir_ / "src");
      ASSERT_EQ(made.exit_code, 0) << made.output;
    }
    // The passwords to try, found against the archive's own check bytes.
    const auto zip = zip::ZipArchive::open_file(dir_ / "orig.zip");
    ASSERT_TRUE(zip.has_value());
    auto passes = [&](const std::string& password, const std::string& name) {
      for (size_t i = 0; i < zip->size(); ++i) {
        if (zip->entry(i).name == name) return zip->check_password_quickly(i, password).has_value();
      }
      ADD_FAILURE() << "no entry " << name;
      return false;
    };
    auto find = [&](const std::string& stem, const Files& pass, const Files& fail) {
      for (int i = 0; i < 100000; ++i) {
        const std::string candidate = stem + std::to_string(i);
        if (std::ranges::all_of(pass, [&](const auto& n) { return passes(candidate, n); }) &&
            std::ranges::none_of(fail, [&](const auto& n) { return passes(candidate, n); })) {
          return std::optional<std::string>(candidate);
        }
      }
      return std::optional<std::string>();
    };
    Files everything;
    for (const auto& entry : zip->entries()) everything.push_back(entry.name);
    const auto wrong = find("mala", {}, everything);
    ASSERT_TRUE(wrong.has_value());
    std::vector<std::string> refused_passwords = {*wrong};
    if (!c.typo_passes.empty()) {
      const auto typo = find("clav", c.typo_passes, c.typo_fails);
      ASSERT_TRUE(typo.has_value());
      refused_passwords.push_back(*typo);
    }
    auto edit = [&](const std::string& password) {
      if (c.removes) return remove_from_zip(archive(), {*c.removes}, password, {});
      return add(archive(), password);
    };
    for (const std::string& password : refused_passwords) {
      SCOPED_TRACE(password);
      std::filesystem::copy_file(dir_ / "orig.zip", archive(),
                                 std::filesystem::copy_options::overwrite_existing);
      const auto before = files_in(dir_.path());
      const auto refused = edit(password);
      if (refused.has_value()) {
        ADD_FAILURE() << "edited with a wrong password";
        continue;
      }
      EXPECT_EQ(refused.error(), ArchiveError::wrong_password()) << error_message(refused.error());
      EXPECT_EQ(files_in(dir_.path()), before);
    }
    std::filesystem::copy_file(dir_ / "orig.zip", archive(),
                               std::filesystem::copy_options::overwrite_existing);
    const auto edited = edit("clave");
    if (!edited.has_value()) {
      ADD_FAILURE() << "refused the right password: " << error_message(edited.error());
      continue;
    }
    const auto tested = run_tool({"7zz", "t", "-pclave", "-bd", archive().string()});
    EXPECT_EQ(tested.exit_code, 0) << tested.output;
    expect_no_temporaries();
  }
}

// Info-ZIP stores a name's bytes as they are on disk, without the UTF-8 flag: here one in
// code page 437 (0xA4 is "ñ") and one in UTF-8. An encrypted entry written again keeps
// those bytes and that flag in both headers, so every reader names it as before.
TEST_F(ZipEditTest, ReencryptedEntriesKeepTheirStoredNames) {
  const std::vector<std::pair<std::string, std::string>> secrets = {
      {"a\xa4o.txt", "cifrado en cp437"}, {"a\xc3\xb1o.txt", "cifrado en utf-8"}};
  for (const auto& [name, content] : secrets) write_file(dir_ / "cifr" / name, content);
  write_file(dir_ / "cifr/otro.txt", "plano");
  ASSERT_EQ(run_tool({"zip", "-q", "-P", "clave", archive().string(), secrets[0].first,
                      secrets[1].first},
                     dir_ / "cifr")
                .exit_code,
            0);
  ASSERT_EQ(run_tool({"zip", "-q", archive().string(), "otro.txt"}, dir_ / "cifr").exit_code, 0);
  const auto python_names = [&] {
    const auto listed = run_tool({"python3", "-c",
                                  "import sys, zipfile\n"
                                  "for i in zipfile.ZipFile(sys.argv[1]).infolist():\n"
                                  "    print(ascii(i.filename), i.flag_bits & 0x800)\n",
                                  archive().string()});
    EXPECT_EQ(listed.exit_code, 0) << listed.output;
    return listed.output;
  };
  std::string named_before = python_names();
  named_before.erase(named_before.find("'otro.txt' 0\n"));  // the entry removed below

  ASSERT_TRUE(remove_from_zip(archive(), {"otro.txt"}, "clave", {}).has_value());
  const auto zip = zip::ZipArchive::open_file(archive());
  ASSERT_TRUE(zip.has_value());
  ASSERT_EQ(zip->size(), secrets.size());
  const std::string bytes = read_file(archive());
  for (size_t i = 0; i < secrets.size(); ++i) {
    SCOPED_TRACE(i);
    const zip::ZipEntry& entry = zip->entry(i);
    EXPECT_EQ(entry.encryption, zip::Encryption::WinZipAes) << "written again";
    EXPECT_EQ(entry.raw_name, secrets[i].first);
    EXPECT_EQ(entry.flags & zip::kFlagUtf8, 0);
    const auto span = zip->locate(i);
    ASSERT_TRUE(span.has_value());
    const auto local = std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())
                           .subspan(span->header_offset);
    EXPECT_EQ(zip::load_u16(local, 6) & zip::kFlagUtf8, 0);
    EXPECT_EQ(bytes.substr(span->header_offset + zip::kLocalHeaderSize, zip::load_u16(local, 26)),
              secrets[i].first);
  }
  EXPECT_EQ(python_names(), named_before);
  const auto printed = run_tool({"7zz", "e", "-so", "-pclave", archive().string()});
  EXPECT_EQ(printed.exit_code, 0) << printed.output;
  EXPECT_EQ(printed.output, secrets[0].second + secrets[1].second);
}

// `zip -s` leaves the last disk under the archive's name, its entries' data on a.z01...:
// that file alone is no archive to rewrite, whichever way the edit goes.
TEST_F(ZipEditFileTest, ASplitSetIsRefusedAndLeftAsItWas) {
  write_file(dir_ / "src/rand.bin", testing::random_bytes(300'000, 7));
  write_file(dir_ / "src/p.txt", "texto plano");
  ASSERT_EQ(run_tool({"zip", "-q", "-s", "64k", archive().string(), "rand.bin", "p.txt"}, dir_ / "src")
                .exit_code,
            0);
  ASSERT_TRUE(std::filesystem::exists(dir_ / "a.z04"));
  const auto before = files_in(dir_.path());
  const std::string archive_text = archive().string();
  const std::vector<std::tuple<std::string, Edit, std::string>> cases = {
      {"add", [this] { return add(archive()); }, "agregar a"},
      {"remove", [this] { return remove_from_zip(archive(), {"p.txt"}, std::nullopt, {}); }, "quitar de"},
      {"remove nothing", [this] { return remove_from_zip(archive(), {"zzz"}, std::nullopt, {}); },
       "quitar de"},
  };
  for (const auto& [what, edit, action] : cases) {
    SCOPED_TRACE(what);
    const auto refused = edit();
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(),
              ArchiveError::unsupported(action + " un zip dividido en varias partes: " + archive_text))
        << error_message(refused.error());
    EXPECT_EQ(files_in(dir_.path()), before);
  }
  const auto tested = run_tool({"7zz", "t", "-bd", archive().string()});
  EXPECT_EQ(tested.exit_code, 0) << tested.output;
}

// The copy path never reads the entries it keeps: an edit must still look at each one's
// local header before it writes, as the rebuild and a verification do.
TEST_F(ZipEditFileTest, AKeptEntryWithADamagedLocalHeaderStopsTheEditBeforeItWrites) {
  python_zip(dir_ / "orig.zip", {"a.txt", "b.txt"});
  uint64_t b_header = 0;
  {
    const auto zip = zip::ZipArchive::open_file(dir_ / "orig.zip");
    ASSERT_TRUE(zip.has_value());
    b_header = zip->entry(1).local_header_offset;
  }
  flip_byte(dir_ / "orig.zip", b_header);
  expect_each_refused(edits(), ArchiveError::zip("cabecera local dañada: b.txt"));
}

// The right password opens every entry (its AES verifier matches), but one byte of s.txt's
// data is not what was encrypted: its authentication fails. That is damage to name, not a
// password to ask for again, whichever edit reads the entry.
TEST_F(ZipEditFileTest, DamagedAesDataIsDamageNamingTheEntryNotAWrongPassword) {
  write_file(dir_ / "cifr/s.txt", "secreto");
  write_file(dir_ / "cifr/o.txt", testing::random_bytes(4000, 9));
  ASSERT_EQ(run_tool({"7zz", "a", "-tzip", "-mem=AES256", "-pclave", "-bd", "-bso0",
                      (dir_ / "orig.zip").string(), "s.txt", "o.txt"},
                     dir_ / "cifr")
                .exit_code,
            0);
  {
    const auto zip = zip::ZipArchive::open_file(dir_ / "orig.zip");
    ASSERT_TRUE(zip.has_value());
    ASSERT_EQ(zip->size(), 2u);
    const size_t s = zip->entry(0).name == "s.txt" ? 0 : 1;
    ASSERT_EQ(zip->entry(s).name, "s.txt");
    ASSERT_EQ(zip->entry(s).encryption, zip::Encryption::WinZipAes);
    ASSERT_LT(zip->entry(s).compressed_size, zip->entry(1 - s).compressed_size)
        << "the add's password check reads the smallest encrypted entry";
    const auto span = zip->locate(s);
    ASSERT_TRUE(span.has_value());
    // Past the 16-byte salt and the 2-byte verifier, before the 10-byte code.
    ASSERT_GT(span->data_end - span->data_offset, 16u + 2u + 10u);
    flip_byte(dir_ / "orig.zip", span->data_offset + 18);
  }
  write_file(dir_ / "src/o.txt", "reemplazo");
  expect_each_refused(
      {
          {"add (password check)", [this] { return add(archive(), "clave"); }},
          {"add replacing o.txt (written again)",
           [this] {
             return add_to_zip(archive(), *collect_inputs({dir_ / "src/o.txt"}),
                               CompressionLevel::Balanced, "clave", {});
           }},
          {"remove o.txt (written again)",
           [this] { return remove_from_zip(archive(), {"o.txt"}, "clave", {}); }},
      },
      ArchiveError::zip("código de autenticación incorrecto: s.txt"));
}

TEST(ZipEditNames, TrimmedOfTrailingSlashesOnly) {
  EXPECT_EQ(trim_entry_name("docs//"), "docs");
  EXPECT_EQ(trim_entry_name("docs\\"), "docs\\");
}

}  // namespace
}  // namespace morvek
