// The driver over every reader: each format reaches its reader through the one entry
// point, and each run ends with exactly one closing report.
#include "core/read/extract.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "platform/file_system.h"
#include "tests/support/bad_crc_zip.h"
#include "tests/support/run_tool.h"
#include "tests/support/temp_folder.h"

namespace morvek {
namespace {

struct Made {
  std::string archive;  // file name inside the test folder
  std::vector<std::string> command;  // run in the test folder; empty: copy a RAR fixture
  std::string made_in_input = {};  // the tool leaves the archive here, beside its input
  friend void PrintTo(const Made& made, std::ostream* os) { *os << made.archive; }
};

class DriverTest : public ::testing::TestWithParam<Made> {
 protected:
  testing::TempFolder dir_;
};

TEST_P(DriverTest, ExtractsListsAndReportsTheEndOnce) {
  const Made& made = GetParam();
  testing::write_file(dir_ / "in/sub/a.txt", "alpha");
  testing::write_file(dir_ / "in/b.txt", "beta");
  if (made.command.empty()) {
    std::filesystem::copy_file(std::filesystem::path(MORVEK_RAR_FIXTURES) / made.archive,
                               dir_ / made.archive);
  } else {
    const auto run = testing::run_tool(made.command, dir_ / "in");
    ASSERT_EQ(run.exit_code, 0) << run.output;
    if (!made.made_in_input.empty()) {
      std::filesystem::rename(dir_ / "in" / made.made_in_input, dir_ / made.archive);
    }
  }
  const auto archive = dir_ / made.archive;

  int closing = 0;
  const auto stats = extract_archive(archive, ExtractMode::extract(dir_ / "out"), "",
                                     [&](uint64_t done, uint64_t total, std::string_view name) {
                                       EXPECT_LE(done, total);
                                       if (name.empty()) {
                                         ++closing;
                                         EXPECT_EQ(done, total);
                                       }
                                       return true;
                                     });
  ASSERT_TRUE(stats.has_value()) << error_message(stats.error());
  EXPECT_EQ(closing, 1);
  EXPECT_GT(stats->files, 0u);

  const auto listing = list_entries(archive);
  ASSERT_TRUE(listing.has_value()) << error_message(listing.error());
  uint64_t listed_files = 0;
  for (const auto& entry : listing->entries) listed_files += entry.is_dir ? 0 : 1;
  EXPECT_EQ(listed_files, stats->files);
}

INSTANTIATE_TEST_SUITE_P(
    Formats, DriverTest,
    ::testing::Values(Made{"a.zip", {"zip", "-qr", "../a.zip", "sub", "b.txt"}},
                      Made{"a.7z", {"7zz", "a", "-bd", "-bso0", "../a.7z", "sub", "b.txt"}},
                      Made{"rar5-subdirs.rar", {}},
                      Made{"a.tar", {"tar", "-cf", "../a.tar", "sub", "b.txt"}},
                      Made{"a.tar.gz", {"tar", "-czf", "../a.tar.gz", "sub", "b.txt"}},
                      Made{"a.tgz", {"tar", "-czf", "../a.tgz", "sub", "b.txt"}},
                      Made{"a.tar.xz", {"tar", "-cJf", "../a.tar.xz", "sub", "b.txt"}},
                      Made{"a.tar.bz2", {"tar", "-cjf", "../a.tar.bz2", "sub", "b.txt"}},
                      Made{"a.tar.zst", {"tar", "--zstd", "-cf", "../a.tar.zst", "sub", "b.txt"}},
                      Made{"b.txt.gz", {"gzip", "-k", "b.txt"}, "b.txt.gz"},
                      Made{"b.txt.xz", {"xz", "-k", "b.txt"}, "b.txt.xz"},
                      Made{"b.txt.bz2", {"bzip2", "-k", "b.txt"}, "b.txt.bz2"},
                      Made{"b.txt.zst", {"zstd", "-q", "b.txt"}, "b.txt.zst"}),
    [](const auto& test_info) {
      std::string name = test_info.param.archive;
      for (char& c : name) {
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
      }
      return name;
    });


// --- What extraction must never do to the files around it ----------------------------

namespace fs = std::filesystem;

// Writes archives of every kind with the peer tools, holding the files of a folder under
// the names given (names a folder on disk could not hold at once included).
constexpr const char* kMakeArchive = R"PY(
import sys, zipfile, tarfile, gzip, lzma, bz2, shutil
kind, out = sys.argv[1], sys.argv[2]
pairs = list(zip(sys.argv[3::2], sys.argv[4::2]))
if kind == 'zip':
    with zipfile.ZipFile(out, 'w', zipfile.ZIP_DEFLATED) as z:
        for name, src in pairs: z.write(src, name)
elif kind.startswith('tar'):
    mode = {'tar': 'w', 'tar.gz': 'w:gz', 'tar.xz': 'w:xz', 'tar.bz2': 'w:bz2', 'tar.zst': 'w'}[kind]
    with tarfile.open(out, mode, format=tarfile.PAX_FORMAT) as t:
        for name, src in pairs: t.add(src, name, recursive=False)
else:
    opener = {'gz': gzip.open, 'xz': lzma.open, 'bz2': bz2.open}[kind]
    with open(pairs[0][1], 'rb') as f, opener(out, 'wb') as o: shutil.copyfileobj(f, o)
)PY";

struct Stored {
  std::string name;  // the entry's name in the archive
  std::string file;  // the file it is made from, relative to the input folder
};

// Makes `archive` of the kind `suffix` from the files under `in`. A single-file stream
// holds the first file only.
void make_archive(const std::string& suffix, const fs::path& archive, const fs::path& in,
                  const std::vector<Stored>& stored) {
  auto run = [&](const std::vector<std::string>& command) {
    const auto result = testing::run_tool(command, in);
    ASSERT_EQ(result.exit_code, 0) << result.output;
  };
  if (suffix == "7z") {
    std::vector<std::string> add = {"7zz", "a", "-bd", "-bso0", archive.string()};
    for (const Stored& s : stored) add.push_back(s.file);
    run(add);
    for (const Stored& s : stored) {
      if (s.name != s.file) run({"7zz", "rn", "-bd", "-bso0", archive.string(), s.file, s.name});
    }
    return;
  }
  if (suffix == "zst") {
    run({"zstd", "-q", "-f", stored.front().file, "-o", archive.string()});
    return;
  }
  std::vector<std::string> python = {"python3", "-c", kMakeArchive, suffix, archive.string()};
  for (const Stored& s : stored) {
    python.push_back(s.name);
    python.push_back(s.file);
  }
  if (suffix == "tar.zst") {
    python[4] = archive.string() + ".plain";
    run(python);
    run({"zstd", "-q", "-f", "--rm", archive.string() + ".plain", "-o", archive.string()});
    return;
  }
  run(python);
}

const std::vector<std::string> kContainers = {"zip", "7z", "tar", "tar.gz", "tar.xz", "tar.bz2", "tar.zst"};
const std::vector<std::string> kStreams = {"gz", "xz", "bz2", "zst"};

std::vector<std::string> all_kinds() {
  std::vector<std::string> kinds = kContainers;
  kinds.insert(kinds.end(), kStreams.begin(), kStreams.end());
  return kinds;
}

bool is_stream(const std::string& suffix) {
  return std::find(kStreams.begin(), kStreams.end(), suffix) != kStreams.end();
}

// The names in a folder (not below it).
std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

void expect_io_naming(const Result<OperationStats>& result, const fs::path& path,
                      std::string_view what) {
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), ErrorKind::Io) << error_message(result.error());
  EXPECT_NE(result.error().detail().find(path.string()), std::string::npos) << result.error().detail();
  EXPECT_NE(result.error().detail().find(what), std::string::npos) << result.error().detail();
}

constexpr std::string_view kBeingRead = "archivo que se está leyendo";

// An archive holding an entry of its own name, extracted into its own folder, and an entry
// written to the archive's own path: the run fails naming it, and the archive keeps every
// byte.
TEST(ExtractSafety, AnEntryNeverReplacesTheArchiveItIsReadFrom) {
  for (const std::string& suffix : all_kinds()) {
    SCOPED_TRACE(suffix);
    testing::TempFolder dir;
    const std::string archive_name = "fotos." + suffix;
    const fs::path archive = dir / archive_name;
    testing::write_file(dir / "in/inner", "the entry, not the archive");
    testing::write_file(dir / "in/before.txt", "written first");
    if (is_stream(suffix)) {
      make_archive(suffix, archive, dir / "in", {{"inner", "inner"}});
    } else {
      make_archive(suffix, archive, dir / "in",
                   {{"before.txt", "before.txt"}, {archive_name, "inner"}});
    }
    const std::string original = testing::read_file(archive);

    if (!is_stream(suffix)) {
      expect_io_naming(extract_archive(archive, ExtractMode::extract(dir.path())), archive, kBeingRead);
      EXPECT_EQ(testing::read_file(archive), original);
    }
    // The one-entry job, to the archive itself and to a second name of the same file.
    const std::string entry = is_stream(suffix) ? "fotos" : archive_name;
    fs::create_hard_link(archive, dir / "second-name");
    for (const fs::path& target : {archive, dir / "second-name"}) {
      expect_io_naming(extract_archive(archive, ExtractMode::one_entry(entry, target)), target, kBeingRead);
    }
    EXPECT_EQ(testing::read_file(archive), original);
    auto names = names_in(dir.path());
    names.erase("before.txt");  // written or not, by the entries' order
    EXPECT_EQ(names, (std::set<std::string>{"in", archive_name, "second-name"}));  // nothing temporary
  }
}

TEST(ExtractSafety, AnEntryNeverReplacesTheRarArchiveItIsReadFrom) {
  testing::TempFolder dir;
  const fs::path archive = dir / "rar5-subdirs.rar";
  fs::copy_file(fs::path(MORVEK_RAR_FIXTURES) / "rar5-subdirs.rar", archive);
  const std::string original = testing::read_file(archive);
  const auto listing = list_entries(archive);
  ASSERT_TRUE(listing.has_value());
  const auto file = std::find_if(listing->entries.begin(), listing->entries.end(),
                                 [](const ArchiveEntryInfo& e) { return !e.is_dir; });
  ASSERT_NE(file, listing->entries.end());
  expect_io_naming(extract_archive(archive, ExtractMode::one_entry(file->name, archive)), archive,
                   kBeingRead);
  EXPECT_EQ(testing::read_file(archive), original);
}

// A set's volumes and the joined copy that is read are protected like the archive.
TEST(ExtractSafety, AnEntryNeverReplacesAVolumeOrTheJoinedCopy) {
  testing::TempFolder dir;
  testing::write_file(dir / "in/inner", "the entry");
  const fs::path volume = dir / "p.zip.001";
  make_archive("zip", volume, dir / "in", {{"p.zip.001", "inner"}});
  const std::string original = testing::read_file(volume);
  expect_io_naming(extract_archive(volume, ExtractMode::extract(dir.path())), volume, kBeingRead);
  EXPECT_EQ(testing::read_file(volume), original);

  const auto tested = extract_archive(volume, ExtractMode::test());
  ASSERT_TRUE(tested.has_value()) << error_message(tested.error());
  const fs::path joined = tested->output;
  ASSERT_NE(joined, volume);
  expect_io_naming(extract_archive(volume, ExtractMode::one_entry("p.zip.001", joined)), joined,
                   kBeingRead);
  EXPECT_EQ(testing::read_file(joined), original);
}

// How a run over an existing file ends, and what the file holds afterwards.
enum class Ending { Complete, Damaged, Cancelled };

// Breaks the archive inside the data of its one big entry: a flipped byte where a checksum
// guards the data, a cut where the format has no checksum of the data or keeps its
// directory at the end.
void damage(const std::string& suffix, const fs::path& archive) {
  std::string bytes = testing::read_file(archive);
  if (suffix == "zip" || suffix == "7z") {
    bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x55);
  } else {
    bytes.resize(bytes.size() * 3 / 5);
  }
  testing::write_file(archive, bytes);
}

// An existing file is replaced by a complete entry only: a damaged or cancelled entry
// leaves it as it was, and no temporary file stays beside it.
TEST(ExtractSafety, AnExistingFileIsReplacedOnlyByACompleteEntry) {
  const std::string big = testing::random_bytes(5 * 1024 * 1024 + 123, 7);
  for (const std::string& suffix : all_kinds()) {
    testing::TempFolder dir;
    testing::write_file(dir / "in/big.bin", big);
    const fs::path made = dir / ("big.bin." + suffix);
    make_archive(suffix, made, dir / "in", {{"big.bin", "big.bin"}});
    for (const Ending ending : {Ending::Complete, Ending::Damaged, Ending::Cancelled}) {
      SCOPED_TRACE(::testing::Message() << suffix << " ending " << static_cast<int>(ending));
      const std::string n = std::to_string(static_cast<int>(ending));
      const fs::path out = dir / ("out" + n);
      const fs::path archive = dir / ("copy" + n) / made.filename();  // a stream's entry keeps its name
      fs::create_directories(archive.parent_path());
      fs::copy_file(made, archive);
      if (ending == Ending::Damaged) damage(suffix, archive);
      testing::write_file(out / "big.bin", "the old file");
      int calls_for_big = 0;
      const auto result = extract_archive(
          archive, ExtractMode::extract(out), "", [&](uint64_t, uint64_t, std::string_view name) {
            // The first call comes before the entry; the second one inside it.
            return !(ending == Ending::Cancelled && name == "big.bin" && ++calls_for_big == 2);
          });
      EXPECT_EQ(names_in(out), std::set<std::string>{"big.bin"});
      if (ending == Ending::Complete) {
        ASSERT_TRUE(result.has_value()) << error_message(result.error());
        EXPECT_TRUE(testing::read_file(out / "big.bin") == big);
        continue;
      }
      ASSERT_FALSE(result.has_value());
      if (ending == Ending::Cancelled) {
        EXPECT_EQ(result.error(), ArchiveError::cancelled());
      }
      EXPECT_EQ(testing::read_file(out / "big.bin"), "the old file");
    }
  }
}

// The temporary file an entry is written to beside an existing file (".morvek-..."),
// swapped while the entry is written by whoever may write in the destination: a link to a
// private file, or a file of their own. The swapped name is never moved over the user's
// file, nor removed: a finished entry fails naming its path, a cancelled one leaves it.
TEST(ExtractSafety, ATemporaryFileSwappedWhileWrittenIsNotMovedOverTheUsersFile) {
  testing::TempFolder dir;
  testing::write_file(dir / "in/big.bin", testing::random_bytes(3 << 20, 11));
  make_archive("tar", dir / "big.tar", dir / "in", {{"big.bin", "big.bin"}});
  struct Case {
    const char* what;
    bool link;       // the stranger is a link to a private file; else a file of their own
    bool cancelled;  // the run is cancelled after the swap; else it runs to the end
  };
  for (const Case& c : {Case{"link, run finished", true, false},
                        Case{"link, run cancelled", true, true},
                        Case{"another file, run finished", false, false},
                        Case{"another file, run cancelled", false, true}}) {
    SCOPED_TRACE(c.what);
    testing::TempFolder run;
    const fs::path out = run / "out";
    testing::write_file(out / "big.bin", "the user's file");
    testing::write_file(run / "private", "secret");
    fs::permissions(run / "private", fs::perms::owner_read | fs::perms::owner_write);
    fs::path swapped;
    int asked = 0;
    const auto result = extract_archive(
        dir / "big.tar", ExtractMode::extract(out), "", [&](uint64_t, uint64_t, std::string_view name) {
          // The first call comes before the entry; the second one inside its data.
          if (name != "big.bin" || ++asked != 2) return true;
          for (const auto& entry : fs::directory_iterator(out)) {
            if (entry.path().filename().string().starts_with(".morvek-")) swapped = entry.path();
          }
          fs::rename(swapped, run / "aside");
          if (c.link) {
            fs::create_symlink(run / "private", swapped);
          } else {
            testing::write_file(swapped, "not the entry");
          }
          return !c.cancelled;
        });
    ASSERT_FALSE(swapped.empty());
    ASSERT_FALSE(result.has_value());
    if (c.cancelled) {
      EXPECT_EQ(result.error(), ArchiveError::cancelled());
    } else {
      expect_io_naming(result, out / "big.bin", "ya no es el archivo que se escribió");
    }
    EXPECT_FALSE(fs::is_symlink(out / "big.bin"));
    EXPECT_EQ(testing::read_file(out / "big.bin"), "the user's file");
    EXPECT_EQ(testing::read_file(run / "private"), "secret");
    EXPECT_EQ(fs::status(run / "private").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    // What was put in the temporary file's place is not the run's to remove.
    EXPECT_EQ(fs::is_symlink(swapped), c.link);
    EXPECT_EQ(testing::read_file(swapped), c.link ? "secret" : "not the entry");
  }
}

// Unblocks whoever waits on a FIFO when a test has not finished in time (a reader blocked
// in open gets a writer, a writer gets a reader, and both then an end), and remembers it.
class FifoWatchdog {
 public:
  explicit FifoWatchdog(fs::path fifo) : fifo_(std::move(fifo)), thread_([this] { watch(); }) {}
  ~FifoWatchdog() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  bool fired() const { return fired_; }

 private:
  void watch() {
    std::unique_lock lock(mutex_);
    if (wake_.wait_for(lock, std::chrono::seconds(20), [this] { return done_; })) return;
    fired_ = true;
    const int fd = ::open(fifo_.c_str(), O_RDWR | O_NONBLOCK);
    if (fd < 0) return;
    char drain[4096];
    while (!wake_.wait_for(lock, std::chrono::milliseconds(50), [this] { return done_; })) {
      while (::read(fd, drain, sizeof drain) > 0) {}
      ::close(::dup(fd));
    }
    ::close(fd);
  }

  fs::path fifo_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool done_ = false;
  std::atomic<bool> fired_ = false;
  std::thread thread_;
};

// A FIFO where an entry's file goes is refused without being opened.
TEST(ExtractSafety, AFifoAtAnEntrysTargetIsRefused) {
  struct Source {
    std::string suffix;  // empty: the RAR fixture
    std::string entry;
  };
  std::vector<Source> sources;
  for (const std::string& suffix : all_kinds()) sources.push_back({suffix, is_stream(suffix) ? "a" : "a.txt"});
  sources.push_back({"", "stest1.txt"});
  for (const Source& source : sources) {
    SCOPED_TRACE(source.suffix.empty() ? "rar" : source.suffix);
    testing::TempFolder dir;
    fs::path archive;
    if (source.suffix.empty()) {
      archive = dir / "rar5-crc.rar";
      fs::copy_file(fs::path(MORVEK_RAR_FIXTURES) / "rar5-crc.rar", archive);
    } else {
      testing::write_file(dir / "in/a.txt", "alpha");
      archive = dir / ("a." + source.suffix);
      make_archive(source.suffix, archive, dir / "in", {{"a.txt", "a.txt"}});
    }
    fs::create_directories(dir / "out");
    const fs::path fifo = dir / "out" / source.entry;
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    FifoWatchdog watchdog(fifo);
    for (const ExtractMode& mode : {ExtractMode::extract(dir / "out"), ExtractMode::one_entry(source.entry, fifo)}) {
      expect_io_naming(extract_archive(archive, mode), fifo, "no es un archivo normal");
    }
    EXPECT_FALSE(watchdog.fired()) << "the run blocked on the FIFO";
    EXPECT_EQ(names_in(dir / "out"), std::set<std::string>{source.entry});
  }
}

// A FIFO given as the archive is never opened: listing, testing and extracting refuse it.
TEST(ExtractSafety, AFifoGivenAsTheArchiveIsRefused) {
  std::vector<std::string> kinds = all_kinds();
  kinds.push_back("rar");
  for (const std::string& suffix : kinds) {
    SCOPED_TRACE(suffix);
    testing::TempFolder dir;
    const fs::path fifo = dir / ("x." + suffix);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    FifoWatchdog watchdog(fifo);
    const auto listed = list_entries(fifo);
    ASSERT_FALSE(listed.has_value());
    EXPECT_EQ(listed.error(), ArchiveError(platform::not_a_regular_file(fifo)));
    for (const ExtractMode& mode : {ExtractMode::test(), ExtractMode::extract(dir / "out")}) {
      expect_io_naming(extract_archive(fifo, mode), fifo, "no es un archivo normal");
    }
    EXPECT_FALSE(watchdog.fired()) << "the run blocked on the FIFO";
  }
}

// A file standing where an entry's folder must go is an input/output failure that names
// it; nothing about the entry's name is unsafe.
TEST(ExtractSafety, AFileWhereAFolderMustGoIsAnIoError) {
  for (const std::string& suffix : kContainers) {
    SCOPED_TRACE(suffix);
    testing::TempFolder dir;
    testing::write_file(dir / "in/a", "a file");
    testing::write_file(dir / "in/x/b.txt", "below it");
    const fs::path archive = dir / ("clash." + suffix);
    make_archive(suffix, archive, dir / "in", {{"a", "a"}, {"a/b.txt", "x/b.txt"}});
    // In the archive's order the file "a" comes first, except that 7-Zip may sort the
    // folder first: then it is the file that finds a folder in its place.
    const fs::path out = dir / "out";
    const auto result = extract_archive(archive, ExtractMode::extract(out));
    const bool file_first = fs::is_regular_file(out / "a");
    expect_io_naming(result, out / "a", file_first ? "os error 20" : "os error 21");
    if (file_first) {
      EXPECT_EQ(testing::read_file(out / "a"), "a file");
    }
    if (suffix != "7z") {
      EXPECT_TRUE(file_first);
    }
  }
}

// --- What a failed run leaves of the destination it made --------------------------

// A run that fails or is cancelled takes away the destination folders it made itself while
// they are still empty; a folder that was there before, or that holds finished files, stays.
TEST(ExtractDestination, AFailedRunRemovesOnlyTheEmptyFoldersItMade) {
  testing::TempFolder dir;
  testing::write_file(dir / "in/a.txt", "alpha");
  testing::write_file(dir / "in/b.txt", "beta");
  testing::write_file(dir / "in/big.bin", testing::random_bytes(256 * 1024, 3));
  testing::write_file(dir / "bad.zip", "no zip at all");
  testing::write_file(dir / "vacio.tar.gz", "");
  make_archive("zip", dir / "good.zip", dir / "in", {{"a.txt", "a.txt"}, {"b.txt", "b.txt"}});
  make_archive("tar", dir / "cut.tar", dir / "in", {{"a.txt", "a.txt"}, {"big.bin", "big.bin"}});
  damage("tar", dir / "cut.tar");  // cut inside big.bin, after a.txt

  const auto stop_at = [](std::string_view entry) -> ProgressFn {
    return [entry = std::string(entry)](uint64_t, uint64_t, std::string_view name) {
      return name != entry;
    };
  };
  struct Case {
    std::string what;
    std::string archive;
    std::string destination;  // as the caller spells it
    std::string existing;     // a folder made before the run; empty: none
    ProgressFn progress;
    ErrorKind kind;
    std::string gone;                      // must not exist after the run
    std::set<std::string> left_in;         // the names left in `kept`
    std::string kept;                      // must still be a folder
  };
  const std::vector<Case> cases = {
      {"damaged zip", "bad.zip", "bad/", "", {}, ErrorKind::Zip, "bad", {}, ""},
      {"empty file", "vacio.tar.gz", "vacio", "", {}, ErrorKind::Io, "vacio", {}, ""},
      {"nested new folders", "bad.zip", "a/b/c", "", {}, ErrorKind::Zip, "a", {}, ""},
      {"below a folder that was there", "bad.zip", "p/q/r", "p", {}, ErrorKind::Zip, "p/q", {},
       "p"},
      {"a destination that cannot be made", "good.zip", "larga/x/y/" + std::string(300, 'n'),
       "larga", {}, ErrorKind::Io, "larga/x", {}, "larga"},
      {"a destination that was there", "bad.zip", "existe", "existe", {}, ErrorKind::Zip, "",
       {}, "existe"},
      {"cancelled before any entry", "good.zip", "pronto", "", stop_at("a.txt"),
       ErrorKind::Cancelled, "pronto", {}, ""},
      {"cancelled after a file", "good.zip", "tarde", "", stop_at("b.txt"), ErrorKind::Cancelled,
       "tarde/b.txt", {"a.txt"}, "tarde"},
      {"failed after a file", "cut.tar", "cortado", "", {}, ErrorKind::Io, "cortado/big.bin",
       {"a.txt"}, "cortado"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (!c.existing.empty()) fs::create_directories(dir / c.existing);
    const auto result =
        extract_archive(dir / c.archive, ExtractMode::extract(dir / c.destination), "", c.progress);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), c.kind) << error_message(result.error());
    if (!c.gone.empty()) {
      EXPECT_FALSE(fs::exists(dir / c.gone));
    }
    if (!c.kept.empty()) {
      ASSERT_TRUE(fs::is_directory(dir / c.kept));
      EXPECT_EQ(names_in(dir / c.kept), c.left_in);
    }
  }
}

// A folder the run made that something else filled meanwhile is not the run's to remove.
TEST(ExtractDestination, AFolderFilledDuringTheRunStays) {
  testing::TempFolder dir;
  testing::write_file(dir / "in/a.txt", "alpha");
  make_archive("zip", dir / "good.zip", dir / "in", {{"a.txt", "a.txt"}});
  const fs::path out = dir / "nueva/destino";
  const auto result = extract_archive(dir / "good.zip", ExtractMode::extract(out), "",
                                      [&](uint64_t, uint64_t, std::string_view) {
                                        testing::write_file(dir / "nueva/ajeno.txt", "not ours");
                                        return false;
                                      });
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), ArchiveError::cancelled());
  EXPECT_FALSE(fs::exists(out));
  EXPECT_EQ(names_in(dir / "nueva"), std::set<std::string>{"ajeno.txt"});
}

// Every file and folder below `folder`, as relative names.
std::set<std::string> everything_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    names.insert(entry.path().lexically_relative(folder).string());
  }
  return names;
}

void make_bad_zip(const fs::path& archive, const std::vector<std::string>& names) {
  const auto run = testing::make_zip_with_bad_crc(archive, names);
  ASSERT_EQ(run.exit_code, 0) << run.output;
}

// The folders a failed run made for its entries go with it while they are empty, from the
// deepest up: explicit folder entries and the folders made for a file alike. A folder that
// was there before, or that holds anything, stays.
TEST(ExtractDestination, AFailedRunRemovesTheEntryFoldersItMade) {
  testing::TempFolder dir;
  make_bad_zip(dir / "df.zip", {"top/", "top/sub/", "top/sub/bad.bin"});
  make_bad_zip(dir / "sin-carpetas.zip", {"top/sub/bad.bin"});
  make_bad_zip(dir / "con-archivo.zip", {"top/", "top/ok.txt", "top/sub/", "top/sub/bad.bin"});
  struct Case {
    std::string what;
    std::string archive;
    ExtractMode mode;
    std::vector<std::string> before;  // made before the run below `root`; "/" ends a folder
    std::string root;
    std::optional<std::set<std::string>> left;  // what `root` holds after; none: it is gone
  };
  const std::vector<Case> cases = {
      {"into a new folder", "df.zip", ExtractMode::extract(dir / "new/deeper"), {}, "new",
       std::nullopt},
      {"into a folder that was there", "df.zip", ExtractMode::extract(dir / "existe"),
       {"keep.txt", "vacia/"}, "existe", std::set<std::string>{"keep.txt", "vacia"}},
      {"parent folders of a file", "sin-carpetas.zip", ExtractMode::extract(dir / "padres"),
       {"nota.txt"}, "padres", std::set<std::string>{"nota.txt"}},
      {"over a folder of the archive that was there", "df.zip",
       ExtractMode::extract(dir / "previa"), {"top/"}, "previa", std::set<std::string>{"top"}},
      {"after a finished file", "con-archivo.zip", ExtractMode::extract(dir / "con/archivo"), {},
       "con", std::set<std::string>{"archivo", "archivo/top", "archivo/top/ok.txt"}},
      {"one entry to a new folder", "df.zip",
       ExtractMode::one_entry("top/sub/bad.bin", dir / "uno/dos/bad.bin"), {}, "uno",
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const std::string& name : c.before) {
      if (name.ends_with('/')) {
        fs::create_directories(dir / c.root / name);
      } else {
        testing::write_file(dir / c.root / name, "there before");
      }
    }
    const auto result = extract_archive(dir / c.archive, c.mode);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), ErrorKind::Io) << error_message(result.error());
    EXPECT_NE(error_message(result.error()).find("CRC incorrecto"), std::string::npos)
        << error_message(result.error());
    if (!c.left) {
      EXPECT_FALSE(fs::exists(dir / c.root)) << ::testing::PrintToString(everything_in(dir / c.root));
    } else {
      ASSERT_TRUE(fs::is_directory(dir / c.root));
      EXPECT_EQ(everything_in(dir / c.root), *c.left);
    }
  }
}

// The same rule for every format, whether the run is cancelled inside a large entry below
// "proyecto/" (the progress callback says no during its data) or fails there on damaged
// data: the folder holding a finished file stays, every folder made for the large entry
// goes, and a stream leaves nothing.
TEST(ExtractDestination, EveryFormatTakesAwayTheFoldersOfAStoppedRun) {
  testing::TempFolder dir;
  testing::write_file(dir / "in/hecho/uno.txt", "listo");
  testing::write_file(dir / "in/proyecto/datos/grande.bin", testing::random_bytes(3 << 20, 9));
  const auto stored_for = [](const std::string& kind) -> std::vector<Stored> {
    if (is_stream(kind)) return {{"grande.bin", "proyecto/datos/grande.bin"}};
    if (kind == "7z") return {{"hecho/uno.txt", "hecho/uno.txt"}, {"proyecto", "proyecto"}};
    return {{"hecho/uno.txt", "hecho/uno.txt"},
            {"proyecto", "proyecto"},
            {"proyecto/datos", "proyecto/datos"},
            {"proyecto/datos/grande.bin", "proyecto/datos/grande.bin"}};
  };
  // No on the second question about the large entry: the first comes before its data.
  const auto cancel_inside = []() -> ProgressFn {
    return [asked = 0](uint64_t, uint64_t, std::string_view name) mutable {
      return !name.ends_with("grande.bin") || ++asked < 2;
    };
  };
  for (const std::string& kind : all_kinds()) {
    const std::string archive_name = is_stream(kind) ? "grande.bin." + kind : "a." + kind;
    make_archive(kind, dir / archive_name, dir / "in", stored_for(kind));
    const std::string damaged_name = "roto-" + archive_name;
    fs::copy_file(dir / archive_name, dir / damaged_name);
    damage(kind, dir / damaged_name);
    const std::set<std::string> left = {"dest", "dest/hecho", "dest/hecho/uno.txt"};
    for (const bool cancelled : {true, false}) {
      SCOPED_TRACE(kind + (cancelled ? " cancelled" : " damaged"));
      const fs::path root = dir / ("nuevo-" + kind + (cancelled ? "-cancelado" : "-roto"));
      const auto result =
          extract_archive(dir / (cancelled ? archive_name : damaged_name),
                          ExtractMode::extract(root / "dest"), "",
                          cancelled ? cancel_inside() : ProgressFn{});
      ASSERT_FALSE(result.has_value());
      if (cancelled) {
        EXPECT_EQ(result.error(), ArchiveError::cancelled());
      }
      if (is_stream(kind)) {
        EXPECT_FALSE(fs::exists(root)) << ::testing::PrintToString(everything_in(root));
      } else {
        ASSERT_TRUE(fs::is_directory(root));
        EXPECT_EQ(everything_in(root), left);
      }
    }
  }
}

// RAR as well: the first file of the fixture fails its CRC check; the folders made for it
// go, and so does the destination.
TEST(ExtractDestination, ARarRunTakesAwayTheFoldersItMade) {
  testing::TempFolder dir;
  std::string bytes =
      testing::read_file(fs::path(MORVEK_RAR_FIXTURES) / "rar5-subdirs.rar");  // sub/dir2/file2.txt first
  const size_t data = bytes.find("file2\n");
  ASSERT_NE(data, std::string::npos);
  bytes[data] = 'F';
  testing::write_file(dir / "roto.rar", bytes);
  const auto result = extract_archive(dir / "roto.rar", ExtractMode::extract(dir / "nuevo/dest"));
  ASSERT_FALSE(result.has_value());
  EXPECT_FALSE(fs::exists(dir / "nuevo")) << ::testing::PrintToString(everything_in(dir / "nuevo"));
}

// --- Links put in place of what a run made, while it runs ------------------------------

// The destination is held from the moment it is made: a link put in its place before the
// first entry leads no entry anywhere, in any format; the entries land in the folder the
// run made, wherever it went.
TEST(ExtractDestination, ALinkPutInPlaceOfTheDestinationLeadsNowhere) {
  testing::TempFolder dir;
  testing::write_file(dir / "in/sub/a.txt", "alpha");
  testing::write_file(dir / "in/b.txt", "beta");
  for (const std::string& kind : all_kinds()) {
    SCOPED_TRACE(kind);
    const fs::path archive = dir / (is_stream(kind) ? "b.txt." + kind : "a." + kind);
    if (is_stream(kind)) {
      make_archive(kind, archive, dir / "in", {{"b.txt", "b.txt"}});
    } else {
      make_archive(kind, archive, dir / "in", {{"sub/a.txt", "sub/a.txt"}, {"b.txt", "b.txt"}});
    }
    const fs::path dest = dir / ("d-" + kind);
    const fs::path moved = dir / ("moved-" + kind);
    const fs::path victim = dir / ("victim-" + kind);
    fs::create_directory(victim);
    bool swapped = false;
    const auto stats = extract_archive(archive, ExtractMode::extract(dest), "",
                                       [&](uint64_t, uint64_t, std::string_view) {
                                         if (!swapped) {
                                           swapped = true;
                                           fs::rename(dest, moved);
                                           fs::create_directory_symlink(victim, dest);
                                         }
                                         return true;
                                       });
    ASSERT_TRUE(stats.has_value()) << error_message(stats.error());
    EXPECT_TRUE(swapped);
    EXPECT_TRUE(fs::is_empty(victim)) << ::testing::PrintToString(everything_in(victim));
    EXPECT_GT(everything_in(moved).size(), 0u);
  }
}

// A stopped run takes away only folders that are still the ones it made: a folder it made
// that is replaced during a large entry by a link to a folder holding a folder of the same
// name leaves that folder alone.
TEST(ExtractDestination, TheCleanUpFollowsNoLinkPutInPlaceOfAFolderItMade) {
  testing::TempFolder dir;
  fs::create_directories(dir / "in/a/b");
  testing::write_file(dir / "in/grande.bin", testing::random_bytes(3 << 20, 5));
  make_archive("tar.gz", dir / "x.tar.gz", dir / "in",
               {{"a", "a"}, {"a/b", "a/b"}, {"grande.bin", "grande.bin"}});
  fs::create_directories(dir / "victim/b");
  const fs::path dest = dir / "d";
  int asked = 0;
  const auto result = extract_archive(dir / "x.tar.gz", ExtractMode::extract(dest), "",
                                      [&](uint64_t, uint64_t, std::string_view name) {
                                        if (name != "grande.bin" || ++asked < 2) return true;
                                        fs::rename(dest / "a", dir / "aside");
                                        fs::create_directory_symlink(dir / "victim", dest / "a");
                                        return false;
                                      });
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), ArchiveError::cancelled());
  EXPECT_TRUE(fs::is_directory(dir / "victim/b"));
  EXPECT_TRUE(fs::is_symlink(dest / "a"));
}

}  // namespace
}  // namespace morvek
