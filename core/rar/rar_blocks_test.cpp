#include "core/rar/rar_blocks.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/rar/rar_test_support.h"

namespace morvek {
namespace {

using testing::read_file;

// How `bytes` end, read from a file in memory that holds them (thousands of cut files
// are read: the disk stays out of it).
RarEnding ending_of(const std::string& bytes) {
  const int fd = ::memfd_create("rar", MFD_CLOEXEC);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  auto file = platform::real_file_system().open_input("/proc/self/fd/" + std::to_string(fd));
  ::close(fd);
  EXPECT_TRUE(file.has_value());
  return file ? rar_ending(*file, bytes.size()) : RarEnding::Damaged;
}

struct Fixture {
  std::string name;
  RarEnding intact;
};

const std::vector<Fixture> kFixtures = {
    {"rar3-comment-plain.rar", RarEnding::Complete},
    {"rar3-comment-psw.rar", RarEnding::Complete},
    {"rar3-solid.rar", RarEnding::Complete},
    {"rar3-subdirs.rar", RarEnding::Complete},
    {"rar3-symlink-unix.rar", RarEnding::Complete},
    {"rar3-vols.part1.rar", RarEnding::MoreVolumes},
    {"rar3-vols.part2.rar", RarEnding::MoreVolumes},
    {"rar3-vols.part3.rar", RarEnding::Complete},
    {"rar5-blake.rar", RarEnding::Complete},
    {"rar5-crc.rar", RarEnding::Complete},
    {"rar5-dups.rar", RarEnding::Complete},
    {"rar5-evil-symlink-traversal.rar", RarEnding::Complete},
    {"rar5-hlink.rar", RarEnding::Complete},
    {"rar5-psw.rar", RarEnding::Complete},
    {"rar5-solid.rar", RarEnding::Complete},
    {"rar5-subdirs.rar", RarEnding::Complete},
    {"rar5-symlink-unix.rar", RarEnding::Complete},
    {"rar5-times.rar", RarEnding::Complete},
    {"rar5-vols.part1.rar", RarEnding::MoreVolumes},
    {"rar5-vols.part2.rar", RarEnding::MoreVolumes},
    {"rar5-vols.part3.rar", RarEnding::Complete},
    {"unicode.rar", RarEnding::Complete},
    {"unicode2.rar", RarEnding::Complete},
};

TEST(RarEnding, IntactFilesEndAsTheirEndBlockSays) {
  for (const Fixture& f : kFixtures) {
    EXPECT_EQ(ending_of(read_file(testing::kRarFixtures / f.name)), f.intact) << f.name;
  }
}

TEST(RarEnding, EveryCutIsDamaged) {
  for (const Fixture& f : kFixtures) {
    SCOPED_TRACE(f.name);
    const std::string bytes = read_file(testing::kRarFixtures / f.name);
    // Every length of a small file; of a large volume, a sample (none of which reaches
    // the filler after its end block).
    const size_t step = bytes.size() > 20000 ? 997 : 1;
    for (size_t length = 0; length < bytes.size(); length += step) {
      ASSERT_EQ(ending_of(bytes.substr(0, length)), RarEnding::Damaged) << "cut at " << length;
    }
  }
}

TEST(RarEnding, AFlippedHeaderByteIsDamaged) {
  struct Header {
    size_t start;
    size_t length;
  };
  struct Case {
    std::string fixture;
    std::vector<Header> headers;  // every header of the file, its data areas left out
  };
  const std::vector<Case> cases = {
      {"rar5-solid.rar", {{0, 24}, {24, 33}, {115, 33}, {161, 8}}},
      {"rar3-solid.rar", {{0, 20}, {20, 44}, {156, 44}, {214, 7}}},
      {"rar3-comment-plain.rar", {{0, 20}, {20, 35}, {77, 43}, {293, 7}}},
  };
  for (const Case& c : cases) {
    const std::string bytes = read_file(testing::kRarFixtures / c.fixture);
    for (const Header& h : c.headers) {
      for (size_t at = h.start; at < h.start + h.length; ++at) {
        std::string flipped = bytes;
        flipped[at] = static_cast<char>(flipped[at] ^ 0x55);
        EXPECT_EQ(ending_of(flipped), RarEnding::Damaged) << c.fixture << " byte " << at;
      }
    }
  }
}

TEST(RarEnding, ArchivesWithoutEndBlocks) {
  // A RAR 2.0 archive: marker, main header, one stored file "a" ("hi"), no end block.
  const std::string marker("Rar!\x1A\x07\x00", 7);
  std::string main("\x00\x00\x73\x00\x00\x0D\x00\x00\x00\x00\x00\x00\x00", 13);
  std::string file(
      "\x00\x00\x74\x00\x80\x21\x00"  // crc, type, flags (long block), size 33
      "\x02\x00\x00\x00\x02\x00\x00\x00\x00"  // packed and unpacked size, host
      "\x00\x00\x00\x00\x00\x00\x21\x00"  // file crc, time
      "\x14\x30\x01\x00\x20\x00\x00\x00"  // version 2.0, stored, name length, attributes
      "a",
      33);
  const auto seal = [](std::string& header) {
    const uint32_t crc = testing::crc_of(std::string_view(header).substr(2));
    header[0] = static_cast<char>(crc & 0xFF);
    header[1] = static_cast<char>((crc >> 8) & 0xFF);
  };
  seal(main);
  seal(file);
  const std::string archive = marker + main + file + "hi";
  EXPECT_EQ(ending_of(archive), RarEnding::Complete);
  EXPECT_EQ(ending_of(archive + "x"), RarEnding::Damaged);
  EXPECT_EQ(ending_of(archive.substr(0, archive.size() - 1)), RarEnding::Damaged);

  // The same archive as RAR 2.9 writes it (new volume naming flag): the end block belongs.
  std::string newer_main = main;
  newer_main[3] = 0x10;
  seal(newer_main);
  EXPECT_EQ(ending_of(marker + newer_main + file + "hi"), RarEnding::Damaged);
}

TEST(RarEnding, EncryptedHeadersAreCheckedForWholeCipherBlocks) {
  const std::string bytes = read_file(testing::kRarFixtures / "rar5-hpsw.rar");
  EXPECT_EQ(ending_of(bytes), RarEnding::Encrypted);
  EXPECT_EQ(ending_of(bytes.substr(0, bytes.size() - 16)), RarEnding::Encrypted);
  EXPECT_EQ(ending_of(bytes.substr(0, bytes.size() - 5)), RarEnding::Damaged);
  EXPECT_EQ(ending_of(bytes.substr(0, 46)), RarEnding::Damaged);
}

TEST(RarEnding, SignatureAfterAProgramIsFound) {
  const std::string bytes = read_file(testing::kRarFixtures / "rar5-crc.rar");
  EXPECT_EQ(ending_of(std::string(5000, 'M') + bytes), RarEnding::Complete);
  EXPECT_EQ(ending_of(std::string(5000, 'M')), RarEnding::Damaged);
  // The old format's signature inside the program is not the archive.
  EXPECT_EQ(ending_of(std::string(5000, 'M') + "RE~^" + bytes), RarEnding::Complete);
}

}  // namespace
}  // namespace morvek
