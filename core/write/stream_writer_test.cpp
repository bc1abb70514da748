/*
 * Tests the XZ level table and compress_stream end to end, checking the streams with the system
 * gzip, xz and bzip2 tools and comparing the exact sequence of progress calls. A recorder callback
 * collects every call as a Call value so whole sequences can be compared with ==. Other cases
 * cover empty and pre-1970 inputs, cancellation, refused codecs and failing input through a
 * fault-injecting file system.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "core/codec/stream_codec_test_util.h"
#include "core/write/stream_writer.h"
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

struct Call {
  uint64_t done;
  uint64_t total;
  std::string name;
  friend bool operator==(const Call&, const Call&) = default;
};

// The lambda holds calls by reference, so the vector must outlive every compress_stream call that
// uses it.
ProgressFn recorder(std::vector<Call>& calls) {
  return [&calls](uint64_t done, uint64_t total, std::string_view name) {
    calls.push_back({done, total, std::string(name)});
    return true;
  };
}

// With 2 processors no level's cap applies, so every level gets 2 threads; 16 processors show the
// caps of 4 at Max and 8 at Balanced.
TEST(XzSettings, LevelTableAndThreads) {
  using codec::XzMatchFinder;
  struct Case {
    CompressionLevel level;
    uint32_t preset, dict, nice, depth;
    bool fast;
    XzMatchFinder finder;
  };
  const Case cases[] = {
      {CompressionLevel::Store, 0, 256u << 10, 128, 4, true, XzMatchFinder::HashChain4},
      {CompressionLevel::Fast, 1, 1u << 20, 128, 8, true, XzMatchFinder::HashChain4},
      {CompressionLevel::Balanced, 6, 8u << 20, 64, 0, false, XzMatchFinder::BinaryTree4},
      {CompressionLevel::Max, 9, 64u << 20, 64, 0, false, XzMatchFinder::BinaryTree4},
  };
  for (const Case& c : cases) {
    const auto s = xz_settings(c.level, 2);
    EXPECT_EQ(s.preset, c.preset);
    EXPECT_EQ(s.dict_size, c.dict);
    EXPECT_EQ(s.nice_len, c.nice);
    EXPECT_EQ(s.depth, c.depth);
    EXPECT_EQ(s.fast_mode, c.fast);
    EXPECT_EQ(s.match_finder, c.finder);
    EXPECT_EQ(s.block_size, 32u << 20);
    EXPECT_EQ(s.threads, 2u);
    EXPECT_EQ(xz_settings(c.level, 0).threads, 1u);
  }
  EXPECT_EQ(xz_settings(CompressionLevel::Max, 16).threads, 4u);
  EXPECT_EQ(xz_settings(CompressionLevel::Balanced, 16).threads, 8u);
}

// The file's time is set, so the header's mtime field can be checked byte for byte and then
// checked again after gunzip restores it.
TEST(CompressStream, GzipCarriesNameAndTimeThatGunzipRestores) {
  TempFolder dir;
  const std::string data = compressible_bytes(300'000);
  write_file(dir / "informe.pdf", data);
  ASSERT_EQ(run_tool("touch -d '2021-03-04 05:06:07 UTC' " + quoted(dir / "informe.pdf")), 0);
  const auto stats = compress_stream(dir / "informe.pdf", dir / "salida.gz", StreamCodec::Gzip,
                                     CompressionLevel::Balanced, {}).value();
  EXPECT_EQ(stats.output, dir / "salida.gz");
  EXPECT_EQ(stats.files, 1u);
  EXPECT_EQ(stats.bytes_in, data.size());
  EXPECT_EQ(stats.bytes_out, fs::file_size(dir / "salida.gz"));
  const std::string gz = read_file(dir / "salida.gz");
  const uint32_t mtime = 1'614'834'367;  // 2021-03-04 05:06:07 UTC
  // The expected time bytes are copied in host byte order into offsets 4 to 7 of the ten-byte
  // fixed header.
  EXPECT_EQ(gz.substr(0, 10), std::string("\x1f\x8b\x08\x08", 4) +
                                  std::string(reinterpret_cast<const char*>(&mtime), 4) +
                                  std::string("\x00\xff", 2));
  // The stored name follows the fixed header at offset 10, with its terminating zero: 11
  // characters plus 1 gives 12 bytes.
  EXPECT_EQ(gz.substr(10, 12), std::string("informe.pdf\0", 12));

  fs::create_directory(dir / "restore");
  fs::copy_file(dir / "salida.gz", dir / "restore" / "otro.gz");
  // The copy is renamed to otro.gz so that the restored file name can only come from the header,
  // which gunzip -N reads.
  ASSERT_EQ(run_tool("cd " + quoted(dir / "restore") + " && gzip -t otro.gz && gunzip -N otro.gz"), 0);
  EXPECT_TRUE(read_file(dir / "restore" / "informe.pdf") == data);
  struct stat st{};
  ASSERT_EQ(::stat((dir / "restore" / "informe.pdf").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, mtime);
}

// One empty file dated 1960 exercises the total of 1 and the negative-time path for each of the
// three codecs.
TEST(CompressStream, EmptyAndOldFilesGiveValidStreams) {
  TempFolder dir;
  write_file(dir / "vacío", "");
  ASSERT_EQ(run_tool("touch -d '1960-01-01 00:00:00 UTC' " + quoted(dir / "vacío")), 0);
  struct Case {
    StreamCodec codec;
    const char* output;
    const char* check;
  };
  for (const Case& c : {Case{StreamCodec::Gzip, "v.gz", "gzip -t"}, Case{StreamCodec::Xz, "v.xz", "xz -t"},
                        Case{StreamCodec::Bzip2, "v.bz2", "bzip2 -t"}}) {
    std::vector<Call> calls;
    ASSERT_TRUE(compress_stream(dir / "vacío", dir / c.output, c.codec, CompressionLevel::Fast,
                                recorder(calls)).has_value());
    // Only the opening call and the final call appear: an empty file has no 16th read.
    EXPECT_EQ(calls, (std::vector<Call>{{0, 1, "vacío"}, {1, 1, ""}})) << c.output;
    EXPECT_EQ(run_tool(std::string(c.check) + " " + quoted(dir / c.output)), 0) << c.output;
  }
  // Before 1970: no time in the gzip header.
  EXPECT_EQ(read_file(dir / "v.gz").substr(4, 4), std::string(4, '\0'));
}

// A sparse 10 MiB file gives 160 reads of 64 KiB, so one report at each of 1 MiB through 10 MiB.
TEST(CompressStream, ProgressEveryMebibyteAndCancellation) {
  TempFolder dir;
  morvek::testing::make_sparse_file(dir / "diez.bin", 10u << 20);
  std::vector<Call> calls;
  ASSERT_TRUE(compress_stream(dir / "diez.bin", dir / "d.bz2", StreamCodec::Bzip2,
                              CompressionLevel::Fast, recorder(calls)).has_value());
  const uint64_t total = 10u << 20;
  std::vector<Call> expected = {{0, total, "diez.bin"}};
  for (uint64_t mib = 1; mib <= 10; ++mib) expected.push_back({mib << 20, total, "diez.bin"});
  expected.push_back({total, total, ""});
  EXPECT_EQ(calls, expected);
  EXPECT_EQ(run_tool("bzip2 -t " + quoted(dir / "d.bz2")), 0);

  // This callback refuses the opening (0, total, name) report, so Xz never starts.
  const ProgressFn no = [](uint64_t, uint64_t, std::string_view) { return false; };
  EXPECT_EQ(compress_stream(dir / "diez.bin", dir / "no.xz", StreamCodec::Xz, CompressionLevel::Fast, no)
                .error()
                .kind(),
            ErrorKind::Cancelled);
  EXPECT_FALSE(fs::exists(dir / "no.xz"));  // refused before anything was created
}

TEST(CompressStream, RefusalsAndFailures) {
  TempFolder dir;
  write_file(dir / "a.txt", "a");
  const auto zstd = compress_stream(dir / "a.txt", dir / "a.zst", StreamCodec::Zstd,
                                    CompressionLevel::Fast, {});
  EXPECT_EQ(zstd.error(), ArchiveError::read_only_format("zst"));
  EXPECT_FALSE(fs::exists(dir / "a.zst"));
  // A missing input fails at the metadata read, before any compression.
  EXPECT_EQ(compress_stream(dir / "missing", dir / "m.gz", StreamCodec::Gzip, CompressionLevel::Fast, {})
                .error()
                .kind(),
            ErrorKind::Io);
  // A missing output directory fails when the staged output is created.
  EXPECT_EQ(compress_stream(dir / "a.txt", dir / "no" / "such" / "a.gz", StreamCodec::Gzip,
                            CompressionLevel::Fast, {})
                .error()
                .kind(),
            ErrorKind::Io);
  // The fault-injecting file system is passed as the last argument, so the injected EIO appears as
  // the Io error's code.
  platform::FaultInjectingFileSystem faulty;
  faulty.fail_reads(dir / "a.txt", platform::IoError::from_errno(EIO));
  const auto unreadable = compress_stream(dir / "a.txt", dir / "r.gz", StreamCodec::Gzip,
                                          CompressionLevel::Fast, {}, faulty);
  EXPECT_EQ(unreadable.error().io()->code(), EIO);
}

}  // namespace
}  // namespace morvek
