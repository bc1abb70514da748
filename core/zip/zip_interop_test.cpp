// Our archives read by 7-Zip, Info-ZIP unzip, bsdtar and python's zipfile; theirs read by us.
#include <gtest/gtest.h>

#include <map>

#include "core/zip/archive_writer.h"
#include "core/zip/zip_format.h"
#include "core/zip/zip_reader.h"
#include "core/zip/zip_test_support.h"
#include "tests/support/run_tool.h"
#include "tests/support/temp_folder.h"

namespace morvek::zip {
namespace {

using morvek::testing::random_bytes;
using morvek::testing::read_file;
using morvek::testing::TempFolder;
using morvek::testing::write_file;
using testing::read_entry;
using morvek::testing::run_tool;

// 7-Zip takes only ASCII passwords for zip encryption.
constexpr std::string_view kPassword = "clave-secreta";

// name -> content; folders end in '/' and have no content.
using Tree = std::map<std::string, std::string>;

// Covers Deflate on repetitive text, stored random data, an empty file, nested folders and
// non-ASCII names. The map sorts "carpeta/" before "carpeta/azar.bin" and "carpeta/sub/" before
// its file, so write_tree makes each folder before the files in it.
Tree sample_tree() {
  std::string text;
  for (int i = 0; i < 2000; ++i) text += "fila " + std::to_string(i) + " de datos\n";
  return {{"carpeta/", ""},
          {"carpeta/texto.txt", text},
          {"carpeta/azar.bin", random_bytes(150'000, 7)},
          {"carpeta/vacío.txt", ""},
          {"carpeta/sub/", ""},
          {"carpeta/sub/año.txt", "ñandú\n"}};
}

void write_tree(const std::filesystem::path& root, const Tree& tree) {
  for (const auto& [name, content] : tree) {
    // Names ending in '/' are folders. No name in the tree is empty, so back() always has a
    // character to read.
    if (name.back() == '/') {
      std::filesystem::create_directories(root / name);
    } else {
      write_file(root / name, content);
    }
  }
}

// Writes the tree with our writer: folders, Deflate text, stored random data.
void write_ours(const std::filesystem::path& path, const Tree& tree,
                std::optional<std::string> password) {
  auto out = platform::OutputFile::create(path, platform::CreateMode::Truncate, 0644, 0);
  ASSERT_TRUE(out.has_value());
  ZipWriter writer(*out);
  for (const auto& [name, content] : tree) {
    EntryOptions options;
    // 0100644 is a regular file with mode rw-r--r--. The python check in
    // PeersAcceptOurPlainArchive compares external_attr >> 16 with exactly this value.
    options.unix_mode = 0100644;
    options.modified = DosDateTime{0x5821, 0x6000};
    if (name.back() == '/') {
      // Folders get no password and no method, and no data is written for them.
      ASSERT_TRUE(writer.add_directory(name, options).has_value());
      continue;
    }
    options.password = password;
    // Random data does not compress, so it is stored. Each archive then holds both methods, which
    // the AES test looks for in 7-Zip's listing.
    options.method = name.ends_with(".bin") ? kMethodStored : kMethodDeflate;
    ASSERT_TRUE(writer.start_file(name, options).has_value());
    ASSERT_TRUE(writer.write({reinterpret_cast<const uint8_t*>(content.data()), content.size()}).has_value());
  }
  // finish writes the central directory, and the file is closed before any peer tool opens it.
  ASSERT_TRUE(writer.finish().has_value());
  ASSERT_TRUE(out->close().has_value());
}

// Reads the archive with our reader and compares every file entry with the tree.
void expect_reads_back(const std::filesystem::path& path, const Tree& tree,
                       std::optional<std::string_view> password) {
  auto archive = ZipArchive::open_file(path);
  ASSERT_TRUE(archive.has_value()) << error_message(archive.error());
  size_t files = 0;
  for (size_t i = 0; i < archive->size(); ++i) {
    const ZipEntry& entry = archive->entry(i);
    // Folders are skipped, and only file contents are compared.
    if (entry.is_dir()) continue;
    const auto expected = tree.find(entry.name);
    ASSERT_NE(expected, tree.end()) << entry.name;
    auto content = read_entry(*archive, i, password);
    ASSERT_TRUE(content.has_value()) << entry.name << ": " << error_message(content.error());
    EXPECT_EQ(*content, expected->second) << entry.name;
    ++files;
  }
  size_t tree_files = 0;
  // A bool adds as 0 or 1, so this counts the names that are not folders: 4 for the sample tree.
  for (const auto& [name, content] : tree) tree_files += name.back() != '/';
  // Each entry was already found in the tree, so a file the archive lacks shows up here as a count
  // mismatch.
  EXPECT_EQ(files, tree_files);
}

TEST(ZipInterop, PeersAcceptOurPlainArchive) {
  TempFolder temp;
  const Tree tree = sample_tree();
  const auto path = temp / "ours.zip";
  write_ours(path, tree, std::nullopt);

  // 7zz t decodes every entry and checks its CRC. A zero exit code means no errors.
  auto seven = run_tool({"7zz", "t", path.string()});
  EXPECT_EQ(seven.exit_code, 0) << seven.output;
  auto unzip = run_tool({"unzip", "-t", path.string()});
  EXPECT_EQ(unzip.exit_code, 0) << unzip.output;
  EXPECT_NE(unzip.output.find("No errors detected"), std::string::npos) << unzip.output;
  auto bsdtar = run_tool({"bsdtar", "-tf", path.string()});
  EXPECT_EQ(bsdtar.exit_code, 0) << bsdtar.output;
  // bsdtar -tf only lists the archive, so this checks that every name, folders included, appears
  // in its output.
  for (const auto& [name, content] : tree) EXPECT_NE(bsdtar.output.find(name), std::string::npos) << name;

  // python reads the same bytes back and sees the same names.
  write_tree(temp / "src", tree);
  // Python compares each file's bytes with the copy written under src and checks the Unix mode in
  // the top 16 bits of external_attr. It then prints the number of entries, folders included.
  auto python = run_tool({"python3", "-c",
                          "import sys, zipfile, pathlib\n"
                          "z = zipfile.ZipFile(sys.argv[1])\n"
                          "for i in z.infolist():\n"
                          "    if i.is_dir(): continue\n"
                          "    want = (pathlib.Path(sys.argv[2]) / i.filename).read_bytes()\n"
                          "    assert z.read(i) == want, i.filename\n"
                          "    assert (i.external_attr >> 16) == 0o100644, oct(i.external_attr)\n"
                          "print(len(z.infolist()))\n",
                          path.string(), (temp / "src").string()});
  EXPECT_EQ(python.exit_code, 0) << python.output;
  // Folders count too, which gives 6 entries for the sample tree.
  EXPECT_EQ(python.output, std::to_string(tree.size()) + "\n");
}

TEST(ZipInterop, SevenZipDecryptsOurAesArchive) {
  TempFolder temp;
  const Tree tree = sample_tree();
  const auto path = temp / "ours.zip";
  write_ours(path, tree, std::string(kPassword));
  // 7-Zip takes the password straight after -p, with no space.
  auto test = run_tool({"7zz", "t", "-p" + std::string(kPassword), path.string()});
  EXPECT_EQ(test.exit_code, 0) << test.output;
  // The password "otra" is wrong, so the test run must exit with an error.
  auto wrong = run_tool({"7zz", "t", "-potra", path.string()});
  EXPECT_NE(wrong.exit_code, 0);
  auto list = run_tool({"7zz", "l", "-slt", "-p" + std::string(kPassword), path.string()});
  // -slt prints details for each entry. Both the Deflate text and the stored random data must be
  // AES-256.
  EXPECT_NE(list.output.find("Method = AES-256 Deflate"), std::string::npos) << list.output;
  EXPECT_NE(list.output.find("Method = AES-256 Store"), std::string::npos) << list.output;
  // bsdtar cannot decrypt, but lists the entries.
  auto bsdtar = run_tool({"bsdtar", "-tf", path.string()});
  // Listing needs no password, so a zero exit code shows the headers of the encrypted archive
  // still parse.
  EXPECT_EQ(bsdtar.exit_code, 0) << bsdtar.output;
}

struct PeerCase {
  const char* label;
  std::vector<std::string> command;  // run in the folder that holds "carpeta"; writes "peer.zip"
  bool encrypted;
};

class PeerArchive : public ::testing::TestWithParam<PeerCase> {};

TEST_P(PeerArchive, WeReadWhatThePeerWrote) {
  const PeerCase& c = GetParam();
  TempFolder temp;
  const Tree tree = sample_tree();
  write_tree(temp.path(), tree);
  // The tool runs inside temp, so the entry names start with carpeta/ and match the tree keys.
  auto run = run_tool(c.command, temp.path());
  ASSERT_EQ(run.exit_code, 0) << run.output;
  const auto path = temp / "peer.zip";
  // The password is passed only for encrypted cases. Plain archives are read with none.
  expect_reads_back(path, tree, c.encrypted ? std::optional(kPassword) : std::nullopt);
  if (c.encrypted) {
    auto archive = ZipArchive::open_file(path);
    ASSERT_TRUE(archive.has_value());
    const size_t index = testing::find_entry(*archive, "carpeta/texto.txt").value();
    auto wrong = archive->open_entry(index, "otra");
    // A wrong password fails the quick check, or (one time in 256 for ZipCrypto) the CRC.
    if (wrong) {
      auto content = read_entry(*archive, index, "otra");
      ASSERT_FALSE(content.has_value());
    } else {
      // A rejected password must be reported as WrongPassword, not as some other error.
      EXPECT_EQ(wrong.error().kind(), ErrorKind::WrongPassword);
    }
  }
}

// python writing to a stream that cannot seek: entries get data descriptors.
constexpr const char* kPythonStreaming =
    "import zipfile, os, sys\n"
    "class Sink:\n"
    "    def __init__(self, f): self.f = f\n"
    "    def write(self, b): return self.f.write(b)\n"
    "    def flush(self): self.f.flush()\n"
    "    def seekable(self): return False\n"
    "    def tell(self): raise OSError('no tell')\n"
    "with open('peer.zip', 'wb') as f, zipfile.ZipFile(Sink(f), 'w', zipfile.ZIP_DEFLATED) as z:\n"
    "    for root, dirs, files in os.walk('carpeta'):\n"
    "        for n in files: z.write(os.path.join(root, n))\n";

// force_zip64 makes python write ZIP64 sizes even for small files, so our reader must take the
// sizes from the ZIP64 extra block.
constexpr const char* kPythonZip64 =
    "import zipfile, os\n"
    "with zipfile.ZipFile('peer.zip', 'w') as z:\n"
    "    for root, dirs, files in os.walk('carpeta'):\n"
    "        for n in files:\n"
    "            p = os.path.join(root, n)\n"
    "            t = zipfile.ZIP_STORED if n.endswith('.bin') else zipfile.ZIP_DEFLATED\n"
    "            with open(p, 'rb') as src, z.open(zipfile.ZipInfo(p), 'w', force_zip64=True) as dst:\n"
    "                dst.write(src.read())\n";

// Each case is named after its label. The cases cover plain archives from every tool, ZipCrypto
// from Info-ZIP and 7-Zip, AES with both key sizes, and python's data descriptors and ZIP64
// records.
INSTANTIATE_TEST_SUITE_P(
    Peers, PeerArchive,
    ::testing::Values(
        PeerCase{"InfoZip", {"zip", "-qr", "peer.zip", "carpeta"}, false},
        PeerCase{"InfoZipZipCrypto", {"zip", "-qr", "-P", std::string(kPassword), "peer.zip", "carpeta"}, true},
        PeerCase{"SevenZip", {"7zz", "a", "-tzip", "peer.zip", "carpeta"}, false},
        PeerCase{"SevenZipAes256", {"7zz", "a", "-tzip", "-mem=AES256", "-p" + std::string(kPassword), "peer.zip", "carpeta"}, true},
        PeerCase{"SevenZipAes128", {"7zz", "a", "-tzip", "-mem=AES128", "-p" + std::string(kPassword), "peer.zip", "carpeta"}, true},
        PeerCase{"SevenZipZipCrypto", {"7zz", "a", "-tzip", "-mem=ZipCrypto", "-p" + std::string(kPassword), "peer.zip", "carpeta"}, true},
        PeerCase{"Bsdtar", {"bsdtar", "--format", "zip", "-cf", "peer.zip", "carpeta"}, false},
        PeerCase{"PythonStreaming", {"python3", "-c", kPythonStreaming}, false},
        PeerCase{"PythonZip64", {"python3", "-c", kPythonZip64}, false}),
    [](const auto& param_info) { return std::string(param_info.param.label); });

}  // namespace
}  // namespace morvek::zip
