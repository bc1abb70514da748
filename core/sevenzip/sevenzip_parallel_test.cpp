// Solid 7zz archives whose LZMA2 streams were written by several encoder threads: their
// folders are decoded piece by piece on threads of our own, and must give exactly what
// one thread gives, errors included.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <map>

#include "core/codec/lzma2_chunks.h"
#include "core/sevenzip/sevenzip_extract.h"
#include "core/sevenzip/sevenzip_format.h"
#include "core/sevenzip/sevenzip_parallel_lzma2.h"
#include "core/sevenzip/sevenzip_reader.h"
#include "core/sevenzip/sevenzip_test_support.h"
#include "platform/system_info.h"
#include "tests/support/run_tool.h"
#include "tests/support/temp_folder.h"

namespace morvek::sevenzip {
namespace {

namespace fs = std::filesystem;
using morvek::testing::random_bytes;
using morvek::testing::read_file;
using morvek::testing::run_tool;
using morvek::testing::TempFolder;
using morvek::testing::write_file;
using testing::compare_trees;

constexpr unsigned kThreads = 4;
// A 1 MiB dictionary makes 7zz's encoder threads cut their input every few MiB, so that
// some tens of MiB give many pieces.
const std::vector<std::string> kSolidMt = {"-mx5", "-mmt4", "-md=1m", "-ms=on"};

class ProcessorCount {
 public:
  explicit ProcessorCount(unsigned count) { platform::set_processor_count_for_testing(count); }
  ~ProcessorCount() { platform::set_processor_count_for_testing(std::nullopt); }
};

// Some 37 MiB, more than the walk decodes ahead in one piece: text that compresses well
// and random bytes that 7zz stores as they are. With `programs`, some 36 MiB more of real
// x86-64 programs, which 7zz puts in a folder of their own behind its BCJ filter.
fs::path make_mixed_tree(const fs::path& root, bool programs) {
  const fs::path top = root / "mezcla";
  for (int i = 0; i < 12; ++i) {
    std::string text;
    for (int line = 0; text.size() < (1u << 20) + 77777u * i; ++line) {
      text += "registro " + std::to_string(line * 7919 % 100003) + " de la serie " +
              std::to_string(i) + (line % 5 ? " con texto repetido\n" : " -- fin de grupo\n");
    }
    write_file(top / "texto" / ("t" + std::to_string(i) + ".txt"), text);
  }
  for (int i = 0; i < 8; ++i) {
    write_file(top / "azar" / ("r" + std::to_string(i) + ".bin"), random_bytes(2500000, 10 + i));
  }
  if (programs) {
    // This test program and the larger programs beside the shell tools, in turn.
    std::vector<fs::path> found = {fs::read_symlink("/proc/self/exe")};
    for (const auto& item : fs::directory_iterator("/usr/bin")) {
      if (!item.is_regular_file() || item.file_size() < (1u << 20) || found.size() > 8) continue;
      char head[5] = {};
      std::ifstream(item.path(), std::ios::binary).read(head, sizeof head);
      if (std::string_view(head, sizeof head) == "\x7f" "ELF\x02") found.push_back(item.path());
    }
    fs::create_directories(top / "programas");
    uint64_t total = 0;
    for (size_t i = 0; total < (36u << 20); ++i) {
      const fs::path& program = found[i % found.size()];
      total += fs::file_size(program);
      fs::copy_file(program, top / "programas" / (std::to_string(i) + ".elf"));
    }
  }
  return top;
}

// A 7zz archive of the mixed tree and where its folders' pack streams lie.
struct PeerArchive {
  fs::path path;
  fs::path source;  // the folder holding the tree
};

PeerArchive make_peer_archive(const fs::path& root, const std::vector<std::string>& switches,
                              const std::string& password, bool programs) {
  PeerArchive archive{root / "a.7z", root / "src"};
  make_mixed_tree(archive.source, programs);
  std::vector<std::string> args = {"7zz", "a", "-t7z", "-bd", archive.path.string()};
  args.insert(args.end(), switches.begin(), switches.end());
  if (!password.empty()) args.push_back("-p" + password);
  args.push_back("mezcla");
  auto made = run_tool(args, archive.source);
  EXPECT_EQ(made.exit_code, 0) << made.output;
  return archive;
}

// The index of the folder with the largest output. It is larger than what the walk
// decodes ahead in one piece (32 MiB), so that extraction reads it through the pieces.
size_t largest_folder(const SevenZipReader& reader) {
  const auto& folders = reader.database().streams.folders;
  size_t best = 0;
  for (size_t f = 0; f < folders.size(); ++f) {
    if (folders[f].unpack_size() > folders[best].unpack_size()) best = f;
  }
  EXPECT_GT(folders.at(best).unpack_size(), uint64_t{32} << 20);
  return best;
}

struct ParallelCase {
  const char* label;
  std::vector<std::string> switches;
  std::string password;
  bool programs = false;
  const char* method = "LZMA2";  // what 7zz lists for the folder
};

class ParallelPeerArchive : public ::testing::TestWithParam<ParallelCase> {};

TEST_P(ParallelPeerArchive, ExtractsByteForByteFromSeveralPieces) {
  const ParallelCase& c = GetParam();
  TempFolder tmp;
  const PeerArchive archive = make_peer_archive(tmp.path(), c.switches, c.password, c.programs);
  auto listed = run_tool({"7zz", "l", "-slt", "-p" + c.password, archive.path.string()});
  ASSERT_NE(listed.output.find(c.method), std::string::npos) << listed.output;

  // Every folder of more than one piece is split into pieces for the threads.
  {
    auto reader = SevenZipReader::open(archive.path, c.password);
    ASSERT_TRUE(reader.has_value()) << reader.error().text;
    const size_t folder = largest_folder(*reader);
    auto decoded = reader->open_folder(folder, kThreads);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().text;
    EXPECT_GE((*decoded)->parallel_pieces(), 3u);
  }
  const ProcessorCount processors(kThreads);
  fs::create_directories(tmp / "out");
  for (const auto& mode : {ExtractMode::extract(tmp / "out"), ExtractMode::test()}) {
    auto stats = extract_7z(archive.path, mode, c.password, {});
    ASSERT_TRUE(stats.has_value()) << error_message(stats.error());
    EXPECT_EQ(stats->bytes_out, [&] {
      uint64_t sum = 0;
      for (const auto& item : fs::recursive_directory_iterator(archive.source)) {
        if (item.is_regular_file()) sum += item.file_size();
      }
      return sum;
    }());
  }
  EXPECT_EQ(compare_trees(archive.source, tmp / "out"), "");

  // A no in the middle of the folder stops the run; the workers are joined on the way out.
  testing::Recorder recorder;
  recorder.stop_at = 10;
  fs::create_directories(tmp / "cancelled");
  auto cancelled = extract_7z(archive.path, ExtractMode::extract(tmp / "cancelled"), c.password,
                              recorder.fn());
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_EQ(cancelled.error().kind(), ErrorKind::Cancelled);
  EXPECT_EQ(recorder.calls.size(), 10u);
}

INSTANTIATE_TEST_SUITE_P(
    SolidMultiThreaded, ParallelPeerArchive,
    ::testing::Values(ParallelCase{"Plain", kSolidMt, ""},
                      ParallelCase{"Aes", kSolidMt, "clave de prueba"},
                      ParallelCase{"Bcj", kSolidMt, "", true, "BCJ"}),
    [](const auto& param_info) { return std::string(param_info.param.label); });

// Where the pack stream of an archive's largest folder starts in the file.
uint64_t largest_pack_offset(const fs::path& archive, const std::string& password) {
  auto reader = SevenZipReader::open(archive, password);
  EXPECT_TRUE(reader.has_value());
  if (!reader) return 0;
  const StreamsInfo& streams = reader->database().streams;
  uint64_t offset = kSignatureHeaderSize + streams.pack_pos;
  const size_t folder = largest_folder(*reader);
  for (size_t f = 0; f < folder && f < streams.pack_sizes.size(); ++f) {
    offset += streams.pack_sizes[f];
  }
  return offset;
}

// What a folder reader gives, read 64 KiB at a time to its end or its first failure.
struct FolderOutput {
  std::string bytes;
  std::string error;  // empty when the folder decoded
  size_t pieces = 0;
};

FolderOutput read_largest_folder(const fs::path& archive, const std::string& password,
                                 unsigned threads) {
  FolderOutput out;
  auto reader = SevenZipReader::open(archive, password);
  EXPECT_TRUE(reader.has_value());
  if (!reader) return out;
  auto folder = reader->open_folder(largest_folder(*reader), threads);
  EXPECT_TRUE(folder.has_value());
  if (!folder) return out;
  out.pieces = (*folder)->parallel_pieces();
  std::vector<uint8_t> buffer(64 * 1024);
  for (;;) {
    auto got = (*folder)->read(buffer);
    if (!got) {
      out.error = got.error().text();
      break;
    }
    if (*got == 0) break;
    out.bytes.append(reinterpret_cast<const char*>(buffer.data()), *got);
  }
  return out;
}

// The same damage, decoded by one thread and by several: the same files come out before
// the failure, and the failure is the same.
struct DamageCase {
  const char* label;
  std::string password;  // the archive's
  std::string given;     // the one extraction is given
  size_t piece;          // the piece damaged, counted from the end when `from_end`
  bool from_end;
  std::function<void(std::string& archive, uint64_t piece_start)> damage;
  bool headers_intact;  // the folder is still decoded in pieces
};

TEST(ParallelPeerArchiveDamage, GivesWhatOneThreadGives) {
  TempFolder tmp;
  std::map<std::string, PeerArchive> archives;
  archives.emplace("", make_peer_archive(tmp / "plain", kSolidMt, "", false));
  archives.emplace("x", make_peer_archive(tmp / "aes", kSolidMt, "x", false));
  // The pieces of the unencrypted archive. 7zz encodes the same files the same way with
  // or without a password, and CBC keeps every byte in its place: these offsets aim at
  // the pieces of the encrypted archive too.
  std::vector<codec::Lzma2Piece> pieces;
  {
    const std::string plain = read_file(archives.at("").path);
    auto reader = SevenZipReader::open(archives.at("").path, "");
    ASSERT_TRUE(reader.has_value()) << reader.error().text;
    const StreamsInfo& streams = reader->database().streams;
    ASSERT_EQ(streams.folders.size(), 1u);
    const uint64_t start = largest_pack_offset(archives.at("").path, "");
    pieces = codec::find_lzma2_pieces(
        [&](uint64_t offset, std::span<uint8_t> out) -> std::expected<size_t, platform::IoError> {
          const size_t n = std::min<size_t>(out.size(), plain.size() - start - offset);
          std::memcpy(out.data(), plain.data() + start + offset, n);
          return n;
        },
        streams.pack_sizes[0], streams.folders[0].unpack_size(), kMinLzma2Piece,
        kMinLzma2PiecePacked);
    ASSERT_GT(pieces.size(), 4u);
  }
  const std::vector<DamageCase> cases = {
      {"EarlyPiecePayload", "", "", 2, false,
       [](std::string& a, uint64_t at) { a[at + 100] ^= 0x55; }, true},
      {"LastPiecePayload", "", "", 1, true,
       [](std::string& a, uint64_t at) { a[at + 300] = static_cast<char>(~a[at + 300]); }, true},
      {"ControlByte", "", "", 2, false, [](std::string& a, uint64_t at) { a[at] = 0x03; }, false},
      {"ChunkPastTheStream", "", "", 1, true,
       [](std::string& a, uint64_t at) {
         a[at] = static_cast<char>(0xFF);
         a[at + 3] = a[at + 4] = static_cast<char>(0xFF);
       },
       false},
      {"EncryptedPayload", "x", "x", 3, false,
       [](std::string& a, uint64_t at) { a[at + 40] ^= 0x01; }, true},
      // The byte after the last chunk: the stream's end mark.
      {"EndMark", "", "", 1, true,
       [&pieces](std::string& a, uint64_t at) { a[at + pieces.back().packed_size] ^= 0x55; }, true},
      {"EncryptedEndMark", "x", "x", 1, true,
       [&pieces](std::string& a, uint64_t at) { a[at + pieces.back().packed_size] ^= 0x55; }, true},
      {"WrongPassword", "x", "y", 0, false, [](std::string&, uint64_t) {}, false},
  };
  for (const DamageCase& c : cases) {
    SCOPED_TRACE(c.label);
    const fs::path original = archives.at(c.password).path;
    std::string bytes = read_file(original);
    const auto& piece = c.from_end ? pieces[pieces.size() - c.piece] : pieces[c.piece];
    c.damage(bytes, largest_pack_offset(original, c.password) + piece.packed_offset);
    const fs::path damaged = tmp / (std::string(c.label) + ".7z");
    write_file(damaged, bytes);
    const FolderOutput one = read_largest_folder(damaged, c.given, 1);
    const FolderOutput several = read_largest_folder(damaged, c.given, kThreads);
    EXPECT_EQ(several.pieces > 0, c.headers_intact);
    EXPECT_EQ(one.error, several.error);
    EXPECT_EQ(one.bytes.size(), several.bytes.size());
    EXPECT_TRUE(one.bytes == several.bytes);
    std::map<unsigned, std::string> outcome;
    for (unsigned threads : {1u, kThreads}) {
      const ProcessorCount processors(threads);
      const fs::path out = tmp / (std::string(c.label) + std::to_string(threads));
      fs::create_directories(out);
      auto result = extract_7z(damaged, ExtractMode::extract(out), c.given, {});
      ASSERT_FALSE(result.has_value());
      outcome[threads] = error_message(result.error());
      if (!c.password.empty()) {
        EXPECT_EQ(result.error().kind(), ErrorKind::WrongPassword);
      }
    }
    EXPECT_EQ(outcome[1], outcome[kThreads]);
    EXPECT_EQ(compare_trees(tmp / (std::string(c.label) + "1"),
                            tmp / (std::string(c.label) + std::to_string(kThreads))),
              "");
  }
}

}  // namespace
}  // namespace morvek::sevenzip
