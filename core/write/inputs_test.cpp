/*
 * Tests collect_inputs in two settings. On an in-memory FakeFileSystem it checks the order and
 * names of the list, and that errors are found before any folder is listed. On disk it checks
 * links, an empty folder, a FIFO, a folder that cannot be listed and names with bytes that are not
 * UTF-8. names_of reduces results to (name, is_dir) pairs so most expectations spell out just
 * those.
 */
#include "core/write/inputs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>

#include "tests/support/temp_folder.h"

namespace morvek {
namespace {

using platform::DirEntry;
using platform::FileInfo;
using platform::FileType;
using platform::IoError;

std::vector<std::pair<std::string, bool>> names_of(const std::vector<InputEntry>& entries) {
  std::vector<std::pair<std::string, bool>> out;
  for (const auto& e : entries) out.emplace_back(e.name, e.is_dir);
  return out;
}

// An in-memory tree, listing folders in the order their entries were added, that counts
// how many folders it was asked to list.
class FakeFileSystem final : public platform::FileSystem {
 public:
  // Records the node and appends it to its parent's children in call order, which is the order
  // read_dir answers. Example: "/d/fotos/z.jpg" has its last slash at 8, so the parent is
  // "/d/fotos" and the child "z.jpg". "/x" gets parent "/", and "/" itself gets no parent.
  void add(const std::string& path, FileType type) {
    nodes_[path] = type;
    const auto slash = path.rfind('/');
    const std::string parent = slash == 0 ? "/" : path.substr(0, slash);
    if (path != "/") children_[parent].push_back({path.substr(slash + 1), type});
  }
  // Exact native-string lookup; an unknown path fails with ENOENT. Only the node's type varies,
  // the other fields are always 0, 0 and 0644.
  std::expected<FileInfo, IoError> metadata(const std::filesystem::path& path,
                                            platform::FollowLinks) const override {
    const auto it = nodes_.find(path.native());
    if (it == nodes_.end()) return std::unexpected(IoError::from_errno(ENOENT));
    return FileInfo{it->second, 0, 0, 0644};
  }
  // Counts every listing, even of unknown paths, which answer as empty folders, so a test can
  // prove nothing was listed.
  std::expected<std::vector<DirEntry>, IoError> read_dir(
      const std::filesystem::path& path) const override {
    ++listed;
    const auto it = children_.find(path.native());
    if (it == children_.end()) return std::vector<DirEntry>{};
    return it->second;
  }
  // Always fails; collect_inputs reads only metadata and listings, so these tests never reach it.
  std::expected<platform::InputFile, IoError> open_input(
      const std::filesystem::path&) const override {
    return std::unexpected(IoError::from_errno(EACCES));
  }
  // Mutable because read_dir is const.
  mutable int listed = 0;

 private:
  std::map<std::string, FileType> nodes_;
  std::map<std::string, std::vector<DirEntry>> children_;
};

TEST(CollectInputs, FoldersComeBeforeTheirContentsInListingOrder) {
  FakeFileSystem fs;
  fs.add("/d", FileType::Directory);
  fs.add("/d/fotos", FileType::Directory);
  fs.add("/d/fotos/z.jpg", FileType::Regular);
  fs.add("/d/fotos/viaje", FileType::Directory);
  fs.add("/d/fotos/viaje/b.jpg", FileType::Regular);
  fs.add("/d/fotos/a.jpg", FileType::Regular);
  fs.add("/d/fotos/vacia", FileType::Directory);
  fs.add("/d/nota.txt", FileType::Regular);
  // The file selected first comes first. Inside fotos, children follow addition order: z.jpg, then
  // viaje with its b.jpg straight after it, then a.jpg, then the empty vacia.
  const auto entries = collect_inputs({"/d/nota.txt", "/d/fotos"}, fs);
  ASSERT_TRUE(entries.has_value());
  const std::vector<std::pair<std::string, bool>> expected = {
      {"nota.txt", false},   {"fotos", true},       {"fotos/z.jpg", false},
      {"fotos/viaje", true}, {"fotos/viaje/b.jpg", false}, {"fotos/a.jpg", false},
      {"fotos/vacia", true},
  };
  EXPECT_EQ(names_of(*entries), expected);
  // The path stays the full source path while the name starts at the selected item.
  EXPECT_EQ((*entries)[4].path, "/d/fotos/viaje/b.jpg");
}

TEST(CollectInputs, ARootIsNamedArchivo) {
  FakeFileSystem fs;
  fs.add("/", FileType::Directory);
  fs.add("/etc", FileType::Directory);
  fs.add("/etc/hosts", FileType::Regular);
  fs.add("/vmlinuz", FileType::Regular);
  // "/" has no file name, so everything is named under "archivo".
  const auto entries = collect_inputs({"/"}, fs);
  ASSERT_TRUE(entries.has_value());
  const std::vector<std::pair<std::string, bool>> expected = {
      {"archivo", true}, {"archivo/etc", true}, {"archivo/etc/hosts", false},
      {"archivo/vmlinuz", false}};
  EXPECT_EQ(names_of(*entries), expected);
}

TEST(CollectInputs, AMissingPathIsReportedBeforeAnythingIsWalked) {
  FakeFileSystem fs;
  fs.add("/d", FileType::Directory);
  fs.add("/d/a", FileType::Regular);
  // Metadata of every selected path is read before any walk, so even with "/d" first, the missing
  // path fails and nothing is listed.
  for (const auto& order : {std::vector<std::filesystem::path>{"/d", "/missing"},
                            std::vector<std::filesystem::path>{"/missing", "/d"}}) {
    fs.listed = 0;
    const auto entries = collect_inputs(order, fs);
    ASSERT_FALSE(entries.has_value());
    EXPECT_EQ(entries.error(), ArchiveError::path_not_found("/missing"));
    EXPECT_EQ(fs.listed, 0);
  }
  // An empty selection fails before any metadata is read.
  EXPECT_EQ(collect_inputs({}, fs).error(), ArchiveError::nothing_selected());
}

class CollectInputsOnDisk : public ::testing::Test {
 protected:
  testing::TempFolder dir_;
};

TEST_F(CollectInputsOnDisk, LinksInsideAreListedButNotEntered) {
  testing::write_file(dir_ / "target/inside.txt", "x");
  testing::write_file(dir_ / "sel/file.txt", "x");
  std::filesystem::create_directory_symlink(dir_ / "target", dir_ / "sel/to_folder");
  std::filesystem::create_symlink(dir_ / "sel/file.txt", dir_ / "sel/to_file");
  std::filesystem::create_directory_symlink(dir_ / "target", dir_ / "selected_link");

  auto entries = collect_inputs({dir_ / "sel"});
  ASSERT_TRUE(entries.has_value());
  auto names = names_of(*entries);
  // A real folder lists in the file system's order, so all but the first entry (sel itself) are
  // sorted before comparing.
  std::sort(names.begin() + 1, names.end());
  const std::vector<std::pair<std::string, bool>> expected = {
      {"sel", true}, {"sel/file.txt", false}, {"sel/to_file", false}, {"sel/to_folder", false}};
  EXPECT_EQ(names, expected);

  // A selected link to a folder is followed.
  entries = collect_inputs({dir_ / "selected_link"});
  ASSERT_TRUE(entries.has_value());
  const std::vector<std::pair<std::string, bool>> followed = {
      {"selected_link", true}, {"selected_link/inside.txt", false}};
  EXPECT_EQ(names_of(*entries), followed);
}

TEST_F(CollectInputsOnDisk, AnEmptyFolderIsOneEntry) {
  std::filesystem::create_directory(dir_ / "empty");
  const auto entries = collect_inputs({dir_ / "empty"});
  ASSERT_TRUE(entries.has_value());
  // The whole InputEntry is compared, path included.
  EXPECT_EQ(*entries, (std::vector<InputEntry>{{dir_ / "empty", "empty", true}}));
}

TEST_F(CollectInputsOnDisk, AFifoIsAnEntryNeverOpened) {
  std::filesystem::create_directory(dir_ / "sel");
  ASSERT_EQ(::mkfifo((dir_ / "sel/pipe").c_str(), 0600), 0);
  // The pipe is selected twice: once found inside sel and once on its own, the second named just
  // "pipe". Only metadata and listings touch it, so the test never blocks on opening a FIFO.
  const auto entries = collect_inputs({dir_ / "sel", dir_ / "sel/pipe"});
  ASSERT_TRUE(entries.has_value());
  const std::vector<std::pair<std::string, bool>> expected = {
      {"sel", true}, {"sel/pipe", false}, {"pipe", false}};
  EXPECT_EQ(names_of(*entries), expected);
}

TEST_F(CollectInputsOnDisk, AFolderThatCannotBeListedEndsTheWalk) {
  testing::write_file(dir_ / "sel/locked/a", "x");
  platform::FaultInjectingFileSystem fs;
  // The folder exists on disk, but listing it fails; the whole call fails with no partial list.
  fs.fail_read_dir(dir_ / "sel/locked", IoError::from_errno(EACCES));
  const auto entries = collect_inputs({dir_ / "sel"}, fs);
  ASSERT_FALSE(entries.has_value());
  EXPECT_EQ(entries.error().kind(), ErrorKind::Io);
  // The message joins the Io prefix, the failing operation's path and the system's text for
  // EACCES.
  EXPECT_EQ(error_message(entries.error()),
            "Error de E/S: IO error for operation on " + (dir_ / "sel/locked").string() +
                ": Permission denied (os error 13)");
}

TEST_F(CollectInputsOnDisk, InvalidBytesInNamesAreReplaced) {
  testing::write_file(dir_ / "sel/a\xFF.txt", "x");
  const auto entries = collect_inputs({dir_ / "sel"});
  ASSERT_TRUE(entries.has_value());
  ASSERT_EQ(entries->size(), 2u);
  // 0xFF is not valid UTF-8, so the name carries U+FFFD (EF BF BD) in its place, while the path
  // keeps the raw byte so the file can still be opened.
  EXPECT_EQ((*entries)[1].name, "sel/a\xEF\xBF\xBD.txt");
  EXPECT_EQ((*entries)[1].path, dir_ / "sel/a\xFF.txt");
}

}  // namespace
}  // namespace morvek
