/*
 * Tests the real file system and the fault-injecting wrapper over it, each test working in its own
 * fresh temporary folder. Each test builds the files it needs (links, FIFOs, sockets, sparse
 * files, pipes) with direct system calls, then checks what metadata, read_dir, open_input, the
 * buffered reader and the data-range and copy helpers answer. The outputs of the copy helpers are
 * read back through open_input or plain reads, so one operation's test leans on another operation
 * working. The tests need a POSIX system with mkfifo, Unix sockets and /dev/zero.
 */
#include "platform/file_system.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>

#include "tests/support/temp_folder.h"

namespace morvek::platform {
namespace {

// Reads until read answers 0, through a 7-byte buffer so that reads end at odd places; an error
// fails the test and returns what came before it.
std::string read_all(InputFile& file) {
  std::string out;
  uint8_t buffer[7];
  for (;;) {
    auto n = file.read(buffer);
    EXPECT_TRUE(n.has_value());
    if (!n || *n == 0) return out;
    out.append(reinterpret_cast<const char*>(buffer), *n);
  }
}

// Each test gets its own temporary folder through dir_, and fs_ is the process-wide real file
// system.
class FileSystemTest : public ::testing::Test {
 protected:
  testing::TempFolder dir_;
  const FileSystem& fs_ = real_file_system();
};

TEST_F(FileSystemTest, MetadataFollowsLinksOnlyWhenAsked) {
  testing::write_file(dir_ / "f", "hello");
  std::filesystem::create_symlink(dir_ / "f", dir_ / "link");
  auto followed = fs_.metadata(dir_ / "link", FollowLinks::Yes);
  ASSERT_TRUE(followed.has_value());
  EXPECT_EQ(followed->type, FileType::Regular);
  EXPECT_EQ(followed->size, 5u);
  // The lower bound only shows the time was filled in and converted from the system's Unix time,
  // not left at 0.
  EXPECT_GT(followed->modified, file_time_from_unix(1'600'000'000));
  auto own = fs_.metadata(dir_ / "link", FollowLinks::No);
  ASSERT_TRUE(own.has_value());
  // With FollowLinks::No the link reports itself, even though it points at a regular file.
  EXPECT_EQ(own->type, FileType::Symlink);

  auto missing = fs_.metadata(dir_ / "nope", FollowLinks::Yes);
  ASSERT_FALSE(missing.has_value());
  // The NotFound kind comes from ENOENT through kind_of_errno.
  EXPECT_EQ(missing.error().kind(), IoErrorKind::NotFound);
}

TEST_F(FileSystemTest, ReadDirGivesNamesAndOwnTypes) {
  testing::write_file(dir_ / "a", "");
  std::filesystem::create_directory(dir_ / "sub");
  std::filesystem::create_directory_symlink(dir_ / "sub", dir_ / "to_sub");
  ASSERT_EQ(::mkfifo((dir_ / "pipe").c_str(), 0600), 0);
  auto entries = fs_.read_dir(dir_.path());
  ASSERT_TRUE(entries.has_value());
  // Sorted by name because read_dir keeps the system's order.
  std::sort(entries->begin(), entries->end(),
            [](const DirEntry& x, const DirEntry& y) { return x.name < y.name; });
  // Exactly four entries shows that "." and ".." are left out.
  ASSERT_EQ(entries->size(), 4u);
  EXPECT_EQ((*entries)[0].name, "a");
  EXPECT_EQ((*entries)[0].type, FileType::Regular);
  EXPECT_EQ((*entries)[1].name, "pipe");
  // A FIFO has no type of its own and falls under Other.
  EXPECT_EQ((*entries)[1].type, FileType::Other);
  EXPECT_EQ((*entries)[2].name, "sub");
  EXPECT_EQ((*entries)[2].type, FileType::Directory);
  EXPECT_EQ((*entries)[3].name, "to_sub");
  // The link to a folder keeps its own type; read_dir does not follow it.
  EXPECT_EQ((*entries)[3].type, FileType::Symlink);

  auto missing = fs_.read_dir(dir_ / "gone");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), IoErrorKind::NotFound);
}

TEST_F(FileSystemTest, OpenInputReadsRegularFilesThroughLinks) {
  testing::write_file(dir_ / "f", "some content of a file");
  std::filesystem::create_symlink(dir_ / "f", dir_ / "link");
  // The file and a link to it give the same content, since open_input follows links.
  for (const char* name : {"f", "link"}) {
    auto file = fs_.open_input(dir_ / name);
    ASSERT_TRUE(file.has_value()) << name;
    EXPECT_EQ(read_all(*file), "some content of a file");
  }
}

// A file appends after what the output already holds; to a pipe the kernel cannot copy, so
// the bytes go through the buffer instead. Both give every byte once.
TEST_F(FileSystemTest, AppendWholeFileByKernelOrThroughTheBuffer) {
  std::string content;
  // A 23-letter cycle does not line up with power-of-two sizes, so a chunk copied from the wrong
  // offset would show as a mismatch.
  for (int i = 0; i < 40000; ++i) content.push_back(static_cast<char>('a' + i % 23));
  testing::write_file(dir_ / "in", content);

  testing::write_file(dir_ / "out", "head:");
  {
    auto in = fs_.open_input(dir_ / "in");
    ASSERT_TRUE(in.has_value());
    const int out = ::open((dir_ / "out").c_str(), O_WRONLY);
    ASSERT_GE(out, 0);
    // append_whole_file writes at the descriptor's position, not at the file's end, so the
    // position is moved past "head:" by hand; O_APPEND cannot be used because the kernel copy
    // refuses it.
    ASSERT_EQ(::lseek(out, 0, SEEK_END), 5);
    // The answer counts only the bytes taken from `in`, not the five already in the output.
    EXPECT_EQ(append_whole_file(*in, out), content.size());
    ::close(out);
  }
  auto written = fs_.open_input(dir_ / "out");
  ASSERT_TRUE(written.has_value());
  EXPECT_TRUE(read_all(*written) == "head:" + content);

  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);
  auto in = fs_.open_input(dir_ / "in");
  ASSERT_TRUE(in.has_value());
  // Nothing reads the pipe until the copy returns, so all 40000 bytes must fit in the pipe's
  // buffer or this call would block.
  EXPECT_EQ(append_whole_file(*in, pipe_ends[1]), content.size());
  ::close(pipe_ends[1]);
  std::string piped;
  char buffer[4096];
  // The loop ends because the write end was closed, so the read end reports end of file.
  for (ssize_t n; (n = ::read(pipe_ends[0], buffer, sizeof buffer)) > 0;) piped.append(buffer, n);
  ::close(pipe_ends[0]);
  EXPECT_TRUE(piped == content);
}

// Data ranges are the stretches a file's data holds, holes left out, cut at the end the
// caller gives; a part of a file copies from any offset, by the kernel into a file and
// through the buffer into a pipe, and comes short only where the file ends.
TEST_F(FileSystemTest, DataRangesLeaveHolesOutAndPartsCopyFromAnyOffset) {
  // An 8 MiB sparse file with data in three places: 64 KiB at 0, 128 KiB at 4 MiB, and the last 64
  // KiB before the end, with holes between them.
  constexpr uint64_t kSize = 8u << 20;
  constexpr uint64_t kBlock = 64 * 1024;  // larger than any file system block here
  const std::string first = testing::random_bytes(kBlock, 1);
  const std::string middle = testing::random_bytes(2 * kBlock, 2);
  const std::string last = testing::random_bytes(kBlock, 3);
  testing::make_sparse_file(dir_ / "holey", kSize);
  {
    const int fd = ::open((dir_ / "holey").c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, first.data(), first.size(), 0), static_cast<ssize_t>(kBlock));
    ASSERT_EQ(::pwrite(fd, middle.data(), middle.size(), 4 << 20), static_cast<ssize_t>(2 * kBlock));
    ASSERT_EQ(::pwrite(fd, last.data(), last.size(), kSize - kBlock), static_cast<ssize_t>(kBlock));
    ::close(fd);
  }
  struct stat st{};
  ASSERT_EQ(::stat((dir_ / "holey").c_str(), &st), 0);
  // The file system kept the holes if fewer 512-byte blocks are allocated than half the size;
  // otherwise the file is all data and one range is expected.
  const bool holes = static_cast<uint64_t>(st.st_blocks) * 512 < kSize / 2;
  auto in = fs_.open_input(dir_ / "holey");
  ASSERT_TRUE(in.has_value());

  std::vector<DataRange> ranges;
  // Walks the ranges by starting each search where the last one ended, until only a hole remains.
  for (uint64_t at = 0;;) {
    auto range = next_data_range(*in, at, kSize);
    ASSERT_TRUE(range.has_value());
    if (!*range) break;
    ranges.push_back(**range);
    at = (*range)->offset + (*range)->size;
  }
  if (holes) {
    EXPECT_EQ(ranges, (std::vector<DataRange>{{0, kBlock}, {4 << 20, 2 * kBlock}, {kSize - kBlock, kBlock}}));
    // Between the end of the first block and 4 MiB there is only a hole, so nothing is found
    // before that end.
    EXPECT_EQ(next_data_range(*in, kBlock, 4 << 20).value(), std::nullopt);
  } else {
    EXPECT_EQ(ranges, (std::vector<DataRange>{{0, kSize}}));  // all of it is data
  }
  // A search inside the first data block is still cut at the given end: from 1000 to 2000 answers
  // 1000 bytes at 1000.
  EXPECT_EQ(next_data_range(*in, 1000, 2000).value(), (DataRange{1000, 1000}));
  // Starting at the end leaves nothing to find.
  EXPECT_EQ(next_data_range(*in, kSize, kSize).value(), std::nullopt);

  testing::write_file(dir_ / "part", "head:");
  const int out = ::open((dir_ / "part").c_str(), O_WRONLY);
  ASSERT_GE(out, 0);
  // The position is set past "head:" because copy_file_part writes at the descriptor's position.
  ASSERT_EQ(::lseek(out, 0, SEEK_END), 5);
  // 4 MiB + 1000 lies 1000 bytes into the 128 KiB middle block, so all 5000 bytes come from
  // middle.substr(1000, 5000).
  EXPECT_EQ(copy_file_part(*in, (4 << 20) + 1000, 5000, out), 5000u);
  // Only 10 bytes remain after kSize - 10, so the count comes short: 10, not 100.
  EXPECT_EQ(copy_file_part(*in, kSize - 10, 100, out), 10u);
  ::close(out);
  EXPECT_TRUE(testing::read_file(dir_ / "part") == "head:" + middle.substr(1000, 5000) + last.substr(kBlock - 10));

  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);
  // Into a pipe the copy goes through the buffer; 3000 bytes at offset 100 lie wholly inside the
  // first block.
  EXPECT_EQ(copy_file_part(*in, 100, 3000, pipe_ends[1]), 3000u);
  ::close(pipe_ends[1]);
  std::string piped;
  char buffer[4096];
  for (ssize_t n; (n = ::read(pipe_ends[0], buffer, sizeof buffer)) > 0;) piped.append(buffer, n);
  ::close(pipe_ends[0]);
  EXPECT_TRUE(piped == first.substr(100, 3000));
}

// A FIFO without a writer would block an ordinary open forever; a socket cannot be opened
// at all. Both, and folders, must be refused at once as unreadable.
TEST_F(FileSystemTest, BufferedReadsOfAnySizeGiveTheBytesInOrder) {
  // Three full buffers plus 123 bytes (24 699), so the last bytes fill only part of a buffer.
  std::string content(3 * BufferedFileReader::kBufferSize + 123, '\0');
  // The bytes vary with position, so data delivered out of order would not match.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 + i / 251);
  testing::write_file(dir_ / "f", content);
  auto file = fs_.open_input(dir_ / "f");
  ASSERT_TRUE(file.has_value());
  BufferedFileReader reader(*file);
  std::string got;
  // Small reads served from the buffer, reads as large as the buffer straight from the
  // file, and an empty read in between.
  const size_t sizes[] = {1, 100, 0, BufferedFileReader::kBufferSize, 3, 9000, 50'000};
  // Cycles through the sizes until every byte has arrived; any 50 000-byte request asks for more
  // than the whole file, so it answers short.
  for (size_t i = 0; got.size() < content.size(); ++i) {
    std::vector<uint8_t> buffer(sizes[i % std::size(sizes)]);
    auto n = reader.read(buffer);
    ASSERT_TRUE(n.has_value());
    // Only an empty buffer may get 0 bytes; 0 for a non-empty one means the reader reported the
    // end too early.
    ASSERT_TRUE(*n > 0 || buffer.empty()) << "early end after " << got.size() << " bytes";
    got.append(reinterpret_cast<const char*>(buffer.data()), *n);
  }
  EXPECT_EQ(got, content);
  std::vector<uint8_t> more(10);
  // Once every byte is out, a further read answers 0 rather than an error.
  EXPECT_EQ(reader.read(more), 0u);
}

TEST_F(FileSystemTest, OpenInputRefusesWhatIsNotARegularFile) {
  // A FIFO with no writer, which an ordinary open for reading would block on.
  ASSERT_EQ(::mkfifo((dir_ / "pipe").c_str(), 0600), 0);
  std::filesystem::create_directory(dir_ / "sub");
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sock_path = (dir_ / "sock").string();
  // The path must fit in sun_path with room for the terminating zero, which the zeroed addr
  // supplies.
  ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
  std::copy(sock_path.begin(), sock_path.end(), addr.sun_path);
  // Binding creates the socket's node in the folder, which open_input is then asked to open.
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  for (const char* name : {"pipe", "sub", "sock"}) {
    auto file = fs_.open_input(dir_ / name);
    ASSERT_FALSE(file.has_value()) << name;
    // Each kind of non-regular file comes back as PermissionDenied.
    EXPECT_EQ(file.error().kind(), IoErrorKind::PermissionDenied) << name;
  }
  ::close(sock);
  // A device is refused too, though an ordinary open of it would succeed.
  auto dev = fs_.open_input("/dev/zero");
  ASSERT_FALSE(dev.has_value());
  EXPECT_EQ(dev.error().kind(), IoErrorKind::PermissionDenied);
}

TEST_F(FileSystemTest, FaultsAreInjectedPerPathAndOperation) {
  testing::write_file(dir_ / "held", "x");
  testing::write_file(dir_ / "locked", "x");
  testing::write_file(dir_ / "broken", "x");
  testing::write_file(dir_ / "fine", "ok");
  // Wraps the real file system; faults are keyed by the path as spelled, so each check below uses
  // exactly the same dir_ / name as its registration.
  FaultInjectingFileSystem faulty;
  // Linux never produces the sharing-violation code, so only injection can exercise HeldOpen.
  faulty.fail_open(dir_ / "held", IoError::held_open(kSharingViolationCode));
  faulty.fail_metadata(dir_ / "locked", IoError::from_errno(EACCES));
  faulty.fail_reads(dir_ / "broken", IoError::from_errno(EIO));
  faulty.fail_read_dir(dir_ / "sub", IoError::from_errno(EACCES));

  auto held = faulty.open_input(dir_ / "held");
  ASSERT_FALSE(held.has_value());
  EXPECT_EQ(held.error().kind(), IoErrorKind::HeldOpen);
  // A fault on open leaves metadata of the same path alone: faults apply per operation.
  EXPECT_TRUE(faulty.metadata(dir_ / "held", FollowLinks::Yes).has_value());

  auto locked = faulty.metadata(dir_ / "locked", FollowLinks::No);
  ASSERT_FALSE(locked.has_value());
  // EACCES maps to PermissionDenied through kind_of_errno.
  EXPECT_EQ(locked.error().kind(), IoErrorKind::PermissionDenied);

  auto broken = faulty.open_input(dir_ / "broken");
  // Opening succeeds; the fault travels with the opened file and shows only on read.
  ASSERT_TRUE(broken.has_value());
  uint8_t byte;
  auto read = broken->read({&byte, 1});
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().code(), EIO);

  // The fault was registered before the folder existed; it applies once the path is read.
  std::filesystem::create_directory(dir_ / "sub");
  EXPECT_FALSE(faulty.read_dir(dir_ / "sub").has_value());
  // The parent folder is a different path and reads normally.
  EXPECT_TRUE(faulty.read_dir(dir_.path()).has_value());

  auto fine = faulty.open_input(dir_ / "fine");
  ASSERT_TRUE(fine.has_value());
  // With no fault registered, the call passes straight through to the real file system.
  EXPECT_EQ(read_all(*fine), "ok");
}

}  // namespace
}  // namespace morvek::platform
