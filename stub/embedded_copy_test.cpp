/*
 * Tests EmbeddedCopy against a real file laid out as stub bytes, then the archive, then 32
 * trailing bytes. The fixture points TMPDIR into the test's folder, so left() can list what
 * remains below the private "sfx" folder. Each test checks the copy's name, its contents, the
 * progress reports, and that every copy, made or failed, leaves nothing once gone.
 */
#include "stub/embedded_copy.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "tests/support/temp_folder.h"

namespace kordel {
namespace {

namespace fs = std::filesystem;
using morvek::testing::read_file;
using morvek::testing::write_file;

// An executable of stub bytes, an archive and room for a trailer; TMPDIR points inside the
// test's folder so that the copies can be watched.
class EmbeddedCopyTest : public ::testing::Test {
 protected:
  EmbeddedCopyTest() {
    // The old TMPDIR is kept, so the destructor can restore it or unset it for later tests.
    if (const char* old = std::getenv("TMPDIR")) saved_ = old;
    ::setenv("TMPDIR", (temp / "tmp").c_str(), 1);
    fs::create_directories(temp / "tmp");
    write_file(executable, stub + archive + std::string(32, 'T'));
  }
  ~EmbeddedCopyTest() override {
    if (saved_) {
      ::setenv("TMPDIR", saved_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }

  // Every file and folder below the private folder's "sfx".
  std::vector<fs::path> left() const {
    std::vector<fs::path> found;
    // A missing "sfx" folder counts as nothing left.
    const fs::path sfx = temp / "tmp" / ("Morvek-" + std::to_string(::geteuid())) / "sfx";
    if (!fs::exists(sfx)) return found;
    for (const auto& item : fs::recursive_directory_iterator(sfx)) found.push_back(item.path());
    return found;
  }

  morvek::testing::TempFolder temp;
  const fs::path executable = temp / "Fotos.exe";
  const std::string stub = "stub bytes";
  // (2 << 20) + 7 = 2097159 bytes: two full 1 MiB pieces and then 7 bytes.
  const std::string archive = morvek::testing::random_bytes((2 << 20) + 7, 4);
  // The archive starts right after the 10 stub bytes, so offset 10 appears in the file name.
  const morvek::SfxPayload payload{stub.size(), archive.size(), "tar.gz"};
  std::optional<std::string> saved_;
};

TEST_F(EmbeddedCopyTest, CopiesTheArchiveUnderItsTagAndRemovesItWhenDone) {
  std::vector<std::tuple<uint64_t, uint64_t, std::string>> reports;
  {
    auto copy = EmbeddedCopy::make(executable, payload, "Fotos",
                                   [&](uint64_t done, uint64_t total, std::string_view name) {
                                     reports.emplace_back(done, total, std::string(name));
                                     return true;
                                   });
    ASSERT_TRUE(copy) << morvek::error_message(copy.error());
    EXPECT_EQ(copy->path().filename(), "Fotos-10.tar.gz");
    EXPECT_EQ(read_file(copy->path()), archive);
    // A second run of the same executable meanwhile gets a copy of its own.
    auto second = EmbeddedCopy::make(executable, payload, "Fotos", {});
    ASSERT_TRUE(second);
    EXPECT_NE(second->path(), copy->path());
    EXPECT_EQ(read_file(second->path()), archive);
  }
  // Both copies were destroyed at the end of the block above.
  EXPECT_EQ(left(), std::vector<fs::path>{});
  const uint64_t total = archive.size();
  // One report per piece: 1048576, 2097152, and finally the whole 2097159.
  EXPECT_EQ(reports, (std::vector<std::tuple<uint64_t, uint64_t, std::string>>{
                         {1 << 20, total, "preparando"},
                         {2 << 20, total, "preparando"},
                         {total, total, "preparando"}}));
}

TEST_F(EmbeddedCopyTest, EmptyArchiveAndEmptyStem) {
  // An empty stem gives "sfx". Length 0 means no read and an empty file.
  auto copy = EmbeddedCopy::make(executable, {stub.size(), 0, "zip"}, "", {});
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->path().filename(), "sfx-10.zip");
  EXPECT_EQ(read_file(copy->path()), "");
}

TEST_F(EmbeddedCopyTest, FailuresLeaveNothing) {
  // The file ends before the length the trailer announced (it changed since it was read).
  const morvek::SfxPayload too_long{stub.size(), archive.size() + 33, "zip"};
  auto short_copy = EmbeddedCopy::make(executable, too_long, "Fotos", {});
  ASSERT_FALSE(short_copy);
  EXPECT_EQ(short_copy.error().kind(), morvek::ErrorKind::Io);
  EXPECT_NE(short_copy.error().detail().find("más corto"), std::string::npos);
  EXPECT_EQ(left(), std::vector<fs::path>{});

  auto stopped = EmbeddedCopy::make(executable, payload, "Fotos",
                                    [](uint64_t, uint64_t, std::string_view) { return false; });
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), morvek::ArchiveError::cancelled());
  EXPECT_EQ(left(), std::vector<fs::path>{});

  // The executable is opened only after the folder and file were made, so this also checks that
  // they go.
  auto missing = EmbeddedCopy::make(temp / "falta.exe", payload, "Fotos", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), morvek::ErrorKind::Io);
  EXPECT_EQ(left(), std::vector<fs::path>{});
}

}  // namespace
}  // namespace kordel
