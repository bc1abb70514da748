/*
 * Tests compress_archive directly, without the command layer. Each writable format is unpacked by
 * its outside tool and compared byte for byte. Other cases cover passwords and hidden names, the
 * order of refusals, links that cannot be resolved, and outputs that overlap inputs. The rest
 * cover created folders, volume sizes, cancels, older volume sets, link and fifo outputs, and a
 * temporary file swapped for a link. Results are compared as name-to-content maps (read_tree
 * against sample_files) or as sorted file names (names_in).
 */
#include "app/compress_dispatch.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include "app/command_test_support.h"
#include "tests/support/run_tool.h"
#include "tests/support/temp_folder.h"

namespace morvek::app {
namespace {

namespace fs = std::filesystem;
using morvek::testing::read_file;
using morvek::testing::run_tool;
using morvek::testing::write_file;

class CompressArchiveTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::write_sample_tree(temp / "fuente"); }

  // Single-stream formats get the file a.txt, containers the folder proyecto; the output goes into
  // salida, which compress_archive creates.
  CompressRequest request(Format format, std::string output_name) const {
    CompressRequest r;
    r.inputs = {is_single_stream(format) ? temp / "fuente/proyecto/a.txt"
                                         : temp / "fuente/proyecto"};
    r.output = temp / "salida" / output_name;
    r.format = format;
    return r;
  }

  // Unpacks `archive` with the peer tool of its format into a new folder.
  fs::path unpack_with_peer(const fs::path& archive, Format format,
                            const std::string& password = "") {
    // The folder is named after the archive, so each archive unpacks into its own folder.
    const fs::path out = temp / ("peer-" + archive.filename().string());
    fs::create_directories(out);
    morvek::testing::ToolRun run;
    switch (format) {
      case Format::Zip:
      case Format::SevenZip:
        // "-p" is passed even when empty, which gives 7zz no password.
        run = run_tool({"7zz", "x", "-y", "-p" + password, "-o" + out.string(), archive.string()});
        break;
      case Format::Gz:
      case Format::Xz:
      case Format::Bz2: {
        // The copy is decompressed in place, so the archive is kept; muestra.gz becomes muestra,
        // as read at the check for single streams.
        const fs::path copy = out / archive.filename();
        fs::copy_file(archive, copy);
        const char* tool = format == Format::Gz ? "gzip" : format == Format::Xz ? "xz" : "bzip2";
        run = run_tool({tool, "-d", copy.string()});
        break;
      }
      default:
        // The tar formats: tar -xf is left to tell the compression from the file itself.
        run = run_tool({"tar", "-xf", archive.string(), "-C", out.string()});
        break;
    }
    EXPECT_EQ(run.exit_code, 0) << run.output;
    return out;
  }

  // grande.bin at Store into "v.<ext>" in the folder "salida", made anew and empty.
  CompressRequest stored_into_empty_folder(Format format, std::optional<uint64_t> volume_size) const {
    const fs::path folder = temp / "salida";
    // Removed and made anew, so names_in sees only what the case under test leaves there.
    fs::remove_all(folder);
    fs::create_directories(folder);
    CompressRequest r;
    r.inputs = {temp / "grande.bin"};
    r.output = folder / ("v." + std::string(format_extension(format)));
    r.format = format;
    r.level = CompressionLevel::Store;
    r.volume_size = volume_size;
    return r;
  }

  morvek::testing::TempFolder temp;
};

TEST_F(CompressArchiveTest, EveryWritableFormatGoesToItsWriterAndUnpacksByteForByte) {
  struct Case {
    Format format;
    std::string_view magic;
    size_t magic_offset;
  };
  const std::vector<Case> cases = {
      {Format::Zip, "PK\x03\x04", 0},
      {Format::SevenZip, "7z\xBC\xAF\x27\x1C", 0},
      {Format::Tar, "ustar", 257},
      {Format::TarGz, "\x1F\x8B", 0},
      {Format::TarXz, "\xFD" "7zXZ", 0},
      {Format::TarBz2, "BZh", 0},
      {Format::Gz, "\x1F\x8B", 0},
      {Format::Xz, "\xFD" "7zXZ", 0},
      {Format::Bz2, "BZh", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(format_extension(c.format));
    // Both ends of the level range go through every writer.
    for (CompressionLevel level : {CompressionLevel::Store, CompressionLevel::Max}) {
      CompressRequest r = request(c.format, "muestra." + std::string(format_extension(c.format)));
      r.level = level;
      // Removed so the file read below is the one this level wrote.
      fs::remove(r.output);
      const auto stats = compress_archive(r, {});
      ASSERT_TRUE(stats) << error_message(stats.error());
      EXPECT_EQ(stats->output, r.output);
      const std::string bytes = read_file(r.output);
      ASSERT_GE(bytes.size(), c.magic_offset + c.magic.size());
      EXPECT_EQ(bytes.substr(c.magic_offset, c.magic.size()), c.magic);

      const fs::path out = unpack_with_peer(r.output, c.format);
      if (is_single_stream(c.format)) {
        EXPECT_EQ(read_file(out / "muestra"), testing::sample_files().at("proyecto/a.txt"));
        EXPECT_EQ(stats->files, 1u);
      } else {
        EXPECT_EQ(testing::read_tree(out), testing::sample_files());
        EXPECT_TRUE(fs::is_directory(out / "proyecto/carpeta_vacia"));
        // 3 files (a.txt, sub/b.bin, sub/vacio.txt) and 3 folders (proyecto, sub, carpeta_vacia).
        EXPECT_EQ(stats->files, 3u);
        EXPECT_EQ(stats->dirs, 3u);
      }
      fs::remove_all(out);
    }
  }
}

TEST_F(CompressArchiveTest, PasswordsEncryptZipAnd7zAndHiddenNamesNeedThePassword) {
  CompressRequest zip = request(Format::Zip, "cifrado.zip");
  zip.password = "clave";
  ASSERT_TRUE(compress_archive(zip, {}));
  // The wrong password must fail the test.
  EXPECT_NE(run_tool({"7zz", "t", "-pmala", zip.output.string()}).exit_code, 0);
  EXPECT_EQ(testing::read_tree(unpack_with_peer(zip.output, Format::Zip, "clave")),
            testing::sample_files());

  struct Case {
    bool encrypt_names;
    bool listed_without_password;
  };
  // Without encrypted names the entries can be listed with no password; with them they cannot.
  for (const Case c : {Case{false, true}, Case{true, false}}) {
    CompressRequest sz = request(Format::SevenZip, c.encrypt_names ? "oculto.7z" : "visible.7z");
    sz.password = "clave";
    sz.encrypt_names = c.encrypt_names;
    ASSERT_TRUE(compress_archive(sz, {}));
    const auto listed = run_tool({"7zz", "l", "-slt", "-p", sz.output.string()});
    EXPECT_EQ(listed.output.find("Path = proyecto/sub/b.bin") != std::string::npos,
              c.listed_without_password)
        << listed.output;
    EXPECT_NE(run_tool({"7zz", "t", "-pmala", sz.output.string()}).exit_code, 0);
    EXPECT_EQ(testing::read_tree(unpack_with_peer(sz.output, Format::SevenZip, "clave")),
              testing::sample_files());
  }
}

TEST_F(CompressArchiveTest, RefusalsComeInOrderAndCreateNothing) {
  const fs::path fuente = temp / "fuente";
  struct Case {
    const char* what;
    Format format;
    std::vector<fs::path> inputs;
    fs::path output;
    std::optional<std::string> password;
    ErrorKind kind;
    std::string detail;
  };
  const fs::path out = temp / "nueva" / "x.bin";
  // The cases follow the order of the checks. rar with a password still gives ReadOnlyFormat.
  // tar.gz with a missing input gives Unsupported, because the password check precedes
  // collect_inputs. A missing input named after an existing one is the one reported.
  const std::vector<Case> cases = {
      {"rar", Format::Rar, {fuente}, out, "clave", ErrorKind::ReadOnlyFormat, "rar"},
      {"zst", Format::Zst, {fuente}, out, std::nullopt, ErrorKind::ReadOnlyFormat, "zst"},
      {"tar.zst", Format::TarZst, {}, out, std::nullopt, ErrorKind::ReadOnlyFormat, "tar.zst"},
      {"password tar.gz", Format::TarGz, {fs::path("/no/existe")}, out, "clave",
       ErrorKind::Unsupported, "tar.gz no soporta contraseña"},
      {"password gz", Format::Gz, {fuente}, out, "x", ErrorKind::Unsupported,
       "gz no soporta contraseña"},
      {"no inputs", Format::Zip, {}, out, std::nullopt, ErrorKind::NothingSelected, ""},
      {"missing input", Format::Zip, {fuente, temp / "falta.txt"}, out, std::nullopt,
       ErrorKind::PathNotFound, (temp / "falta.txt").string()},
      {"gz of a folder", Format::Gz, {fuente}, out, std::nullopt, ErrorKind::GzipMulti, ""},
      {"xz of two files", Format::Xz,
       {fuente / "proyecto/a.txt", fuente / "proyecto/sub/b.bin"}, out, std::nullopt,
       ErrorKind::GzipMulti, ""},
  };
  for (const Case& c : cases) {
    CompressRequest r;
    r.inputs = c.inputs;
    r.output = c.output;
    r.format = c.format;
    r.password = c.password;
    const auto result = compress_archive(r, {});
    ASSERT_FALSE(result) << c.what;
    EXPECT_EQ(result.error().kind(), c.kind) << c.what;
    EXPECT_EQ(result.error().detail(), c.detail) << c.what;
    // No refusal leaves the output's folder behind.
    EXPECT_FALSE(fs::exists(temp / "nueva")) << c.what;
  }
}

// Links that lead nowhere: a selected one is a path that cannot be read, named in the
// error; one met inside a selected folder is skipped and listed, and the rest is written.
TEST_F(CompressArchiveTest, LinksThatCannotBeResolvedAreNamedOrSkipped) {
  const fs::path carpeta = temp / "carpeta";
  write_file(carpeta / "a.txt", "alpha");
  // Three kinds of link that lead nowhere inside the folder: a self loop, a two-link loop and a
  // link to a missing name.
  fs::create_symlink("bucle", carpeta / "bucle");  // bucle -> bucle
  fs::create_symlink("vuelta", carpeta / "ida");   // ida -> vuelta -> ida
  fs::create_symlink("ida", carpeta / "vuelta");
  fs::create_symlink("nada", carpeta / "rota");  // to nothing at all
  const fs::path solo = temp / "solo";
  // Selected links that cannot be resolved: solo points to itself, uno and dos point to each
  // other.
  fs::create_symlink(solo.filename(), solo);  // solo -> solo, selected itself
  const fs::path uno = temp / "uno";
  fs::create_symlink("dos", uno);
  fs::create_symlink("uno", temp / "dos");
  // The order of the listing decides the order of the skips.
  std::vector<std::string> listed;
  // directory_iterator gives no set order, so the expected skips follow the order the listing
  // gives. The dangling link reads "ya no existe" and the loops read "sin permiso de lectura".
  for (const auto& entry : fs::directory_iterator(carpeta)) {
    listed.push_back(entry.path().filename().string());
  }
  std::vector<SkippedFile> expected_skips;
  for (const std::string& name : listed) {
    if (name == "a.txt") continue;
    expected_skips.push_back({"carpeta/" + name,
                              name == "rota" ? "ya no existe" : "sin permiso de lectura"});
  }

  for (const Format format :
       {Format::Zip, Format::SevenZip, Format::Tar, Format::TarGz, Format::Gz}) {
    const std::string ext(format_extension(format));
    SCOPED_TRACE(ext);
    // A selected unresolvable link refuses the whole run, naming that link, in every format
    // including gz, and nothing is written.
    for (const fs::path& selected : {solo, uno}) {
      CompressRequest r;
      r.inputs = {selected, carpeta / "a.txt"};
      r.output = temp / ("refused." + ext);
      r.format = format;
      const auto result = compress_archive(r, {});
      ASSERT_FALSE(result) << selected;
      EXPECT_EQ(result.error(), ArchiveError::path_not_found(selected));
      EXPECT_FALSE(fs::exists(r.output));
    }
    // gz takes no folder, so only the container formats walk carpeta.
    if (is_single_stream(format)) continue;

    CompressRequest r;
    r.inputs = {carpeta};
    r.output = temp / ("walked." + ext);
    r.format = format;
    const auto stats = compress_archive(r, {});
    ASSERT_TRUE(stats) << error_message(stats.error());
    // Only a.txt is written; the three links appear among the skipped entries.
    EXPECT_EQ(stats->files, 1u);
    EXPECT_EQ(stats->skipped, expected_skips);
    EXPECT_EQ(testing::read_tree(unpack_with_peer(r.output, format)),
              (std::map<std::string, std::string>{{"carpeta/a.txt", "alpha"}}));
  }
}

TEST_F(CompressArchiveTest, OutputThatIsAnInputOrInsideASelectedFolderIsRefusedUntouched) {
  const fs::path fuente = temp / "fuente";
  const fs::path a = fuente / "proyecto/a.txt";
  // enlace is a folder link to proyecto, so temp/enlace/x.zip lies inside the selected folder once
  // links are resolved.
  fs::create_directory_symlink(fuente / "proyecto", temp / "enlace");
  // duro.zip is a hard link to a.txt, the same file under another name.
  fs::create_hard_link(a, temp / "duro.zip");
  struct Case {
    const char* what;
    std::vector<fs::path> inputs;
    fs::path output;
  };
  const std::vector<Case> cases = {
      {"the input itself", {a}, a},
      {"the input through . and ..", {a}, fuente / "proyecto/sub/../a.txt"},
      {"a hard link to the input", {a}, temp / "duro.zip"},
      {"a new file inside the selected folder", {fuente / "proyecto"},
       fuente / "proyecto/sub/nuevo.zip"},
      {"an existing file inside the selected folder", {fuente}, a},
      {"inside the folder through a link", {fuente / "proyecto"}, temp / "enlace/x.zip"},
  };
  for (const Case& c : cases) {
    CompressRequest r;
    r.inputs = c.inputs;
    r.output = c.output;
    const auto result = compress_archive(r, {});
    ASSERT_FALSE(result) << c.what;
    EXPECT_EQ(result.error().kind(), ErrorKind::Io) << c.what;
    EXPECT_NE(result.error().detail().find("el archivo de salida es una de las entradas"),
              std::string::npos)
        << c.what;
    // After each refusal the selected tree still holds exactly its sample content.
    EXPECT_EQ(testing::read_tree(fuente / "proyecto"),
              (std::map<std::string, std::string>{
                  {"a.txt", testing::sample_files().at("proyecto/a.txt")},
                  {"sub/b.bin", testing::sample_files().at("proyecto/sub/b.bin")},
                  {"sub/vacio.txt", ""}}))
        << c.what;
  }

  // A sibling whose name merely starts like the folder is fine.
  CompressRequest sibling;
  // proyecto2.zip begins with the same letters as proyecto but is not inside it, because the paths
  // are compared component by component.
  sibling.inputs = {fuente / "proyecto"};
  sibling.output = fuente / "proyecto2.zip";
  EXPECT_TRUE(compress_archive(sibling, {}));
}

TEST_F(CompressArchiveTest, EmptyPasswordWritesAnUnencryptedArchive) {
  CompressRequest r = request(Format::TarGz, "sin_clave.tar.gz");
  // An empty password counts as none; tar.gz is accepted and unpacks without one.
  r.password = "";
  ASSERT_TRUE(compress_archive(r, {}));
  EXPECT_EQ(testing::read_tree(unpack_with_peer(r.output, Format::TarGz)), testing::sample_files());
}

TEST_F(CompressArchiveTest, OutputFoldersAreCreated) {
  CompressRequest r = request(Format::Zip, "x.zip");
  // The three missing folders a, b and c are all created.
  r.output = temp / "a" / "b" / "c" / "x.zip";
  ASSERT_TRUE(compress_archive(r, {}));
  EXPECT_TRUE(fs::is_regular_file(r.output));
}

TEST_F(CompressArchiveTest, VolumeSizes) {
  // 3 145 728 − 20 000 = 3 125 728 bytes, stored in tar with its headers and padding, stays under
  // 3 MiB. Cut at 1 MiB that gives .001, .002 and .003.
  write_file(temp / "grande.bin", morvek::testing::random_bytes(3 * 1024 * 1024 - 20000, 3));
  struct Case {
    const char* what;
    fs::path input;
    std::optional<uint64_t> volume_size;
    bool older_archive;              // a file of another run is at the output
    std::vector<std::string> files;  // what the output folder holds afterwards
    std::string output;              // the result's output, by file name
  };
  const std::vector<Case> cases = {
      {"absent", temp / "grande.bin", std::nullopt, false, {"v.tar"}, "v.tar"},
      {"zero", temp / "grande.bin", 0, false, {"v.tar"}, "v.tar"},
      {"small archive stays whole", temp / "fuente/proyecto/a.txt", 1, false, {"v.tar"}, "v.tar"},
      {"small archive replaces an older one", temp / "fuente/proyecto/a.txt", 1, true, {"v.tar"},
       "v.tar"},
      {"one byte is raised to 1 MiB", temp / "grande.bin", 1, false,
       {"v.tar.001", "v.tar.002", "v.tar.003"}, "v.tar.001"},
      {"volumes beside an older archive leave it", temp / "grande.bin", 1, true,
       {"v.tar", "v.tar.001", "v.tar.002", "v.tar.003"}, "v.tar.001"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path folder = temp / "vol";
    fs::remove_all(folder);
    CompressRequest r;
    r.inputs = {c.input};
    r.output = folder / "v.tar";
    r.format = Format::Tar;
    r.volume_size = c.volume_size;
    // A file already at the output stands for the archive of another run.
    if (c.older_archive) write_file(r.output, "archive of another run");
    const auto stats = compress_archive(r, {});
    ASSERT_TRUE(stats) << error_message(stats.error());
    EXPECT_EQ(stats->output, folder / c.output);
    std::vector<std::string> files;
    for (const auto& item : fs::directory_iterator(folder)) {
      files.push_back(item.path().filename().string());
    }
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, c.files);
    // The older archive stays unless the new one took its name.
    EXPECT_EQ(fs::exists(r.output) && read_file(r.output) == "archive of another run",
              c.older_archive && c.output != "v.tar");
  }
  // After the last case the first two volumes are exactly 1 MiB, so a volume size of 1 was raised
  // to that.
  EXPECT_EQ(fs::file_size(temp / "vol/v.tar.001"), 1024u * 1024u);
  EXPECT_EQ(fs::file_size(temp / "vol/v.tar.002"), 1024u * 1024u);
}

// Every writable format, written whole and split into volumes.
const Format kWritable[] = {Format::Zip,    Format::SevenZip, Format::Tar,
                            Format::TarGz,  Format::TarXz,    Format::TarBz2,
                            Format::Gz,     Format::Xz,       Format::Bz2};

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  // Sorted, so the comparison does not depend on the listing's order.
  for (const auto& item : fs::directory_iterator(folder)) names.push_back(item.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

TEST_F(CompressArchiveTest, ACancelLeavesNothingAndTheOlderArchiveUntouched) {
  // 1.5 MiB stored makes two volumes when split.
  write_file(temp / "grande.bin", morvek::testing::random_bytes(1536 * 1024, 7));
  struct Case {
    const char* what;
    std::optional<uint64_t> volume_size;
    bool older_archive;
    bool in_split;  // cancelled once the volumes are being written
  };
  const std::vector<Case> cases = {
      {"whole, nothing there", std::nullopt, false, false},
      {"whole, over an older archive", std::nullopt, true, false},
      {"split, over an older archive", 1, true, false},
      {"split, cancelled while cutting", 1, true, true},
  };
  for (Format format : kWritable) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(format_extension(format)) + ": " + c.what);
      const fs::path folder = temp / "salida";
      // The volume size is set per case.
      const CompressRequest r = stored_into_empty_folder(format, c.volume_size);
      if (c.older_archive) write_file(r.output, "archive of another run");
      const auto before = names_in(folder);
      bool splitting = false;
      // The callback's answer is whether to go on. Without in_split it answers false at once,
      // cancelling the writer. With in_split it goes on until the cutter reports a name ending in
      // .001, then cancels there.
      const auto result = compress_archive(r, [&](uint64_t, uint64_t, std::string_view current) {
        if (current.ends_with(".001")) splitting = true;
        return c.in_split && !splitting;
      });
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().kind(), ErrorKind::Cancelled);
      // This proves the cancel struck in the phase the case meant.
      EXPECT_EQ(splitting, c.in_split);
      // The folder lists the same names as before, so no temporary file or volume is left, and an
      // older archive keeps its content.
      EXPECT_EQ(names_in(folder), before);
      if (c.older_archive) {
        EXPECT_EQ(read_file(r.output), "archive of another run");
      }
    }
  }
}

TEST_F(CompressArchiveTest, ASplitOverAnOlderSetIsRefusedBeforeAnyWork) {
  write_file(temp / "grande.bin", morvek::testing::random_bytes(1536 * 1024, 6));
  struct Case {
    std::string present;
    bool refused;
  };
  // A .002 suffix and a four-digit .0001 are taken as an older set and refused. The third suffix
  // is not, so the run goes on and leaves it beside the new volumes.
  for (const Case& c : {Case{"v.zip.002", true}, Case{"v.zip.0001", true},
                        Case{"v.zip.20240101", false}}) {
    SCOPED_TRACE(c.present);
    const fs::path folder = temp / "salida";
    fs::remove_all(folder);
    write_file(folder / c.present, "old volume");
    CompressRequest r;
    r.inputs = {temp / "grande.bin"};
    r.output = folder / "v.zip";
    r.volume_size = 1;
    int calls = 0;
    const auto result = compress_archive(r, [&](uint64_t, uint64_t, std::string_view) {
      ++calls;
      // The callback only counts and goes on; zero calls show the refusal came before any work.
      return true;
    });
    if (!c.refused) {
      ASSERT_TRUE(result) << error_message(result.error());
      EXPECT_EQ(names_in(folder),
                (std::vector<std::string>{"v.zip.001", "v.zip.002", c.present}));
      continue;
    }
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), ErrorKind::Io);
    // The detail names the volume already present.
    EXPECT_NE(result.error().detail().find(c.present), std::string::npos);
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(names_in(folder), std::vector<std::string>{c.present});
  }
}

TEST_F(CompressArchiveTest, LinksAndFifosAsOutputAreRefusedAndKept) {
  write_file(temp / "otro/target.txt", "not an archive");
  struct Case {
    const char* name;
    Format format;
    bool fifo;
    std::optional<uint64_t> volume_size;
  };
  for (const Case& c : {Case{"link.7z", Format::SevenZip, false, std::nullopt},
                        Case{"link.zip", Format::Zip, false, 1},
                        Case{"fifo.7z", Format::SevenZip, true, std::nullopt},
                        Case{"fifo.tar.gz", Format::TarGz, true, 1}}) {
    SCOPED_TRACE(c.name);
    const fs::path output = temp / "otro" / c.name;
    if (c.fifo) {
      // The output is a fifo or a link to target.txt; either must be refused untouched.
      ASSERT_EQ(::mkfifo(output.c_str(), 0644), 0);
    } else {
      fs::create_symlink(temp / "otro/target.txt", output);
    }
    CompressRequest r = request(c.format, "unused");
    r.output = output;
    r.volume_size = c.volume_size;
    const auto result = compress_archive(r, {});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), ErrorKind::Io);
    // The detail starts with the I/O sentence for the output path.
    EXPECT_EQ(result.error().detail().rfind("IO error for operation on " + output.string(), 0), 0u)
        << result.error().detail();
    // The link or fifo is still there with its own type, and the file it points to is unchanged.
    EXPECT_EQ(fs::symlink_status(output).type(),
              c.fifo ? fs::file_type::fifo : fs::file_type::symlink);
    EXPECT_EQ(read_file(temp / "otro/target.txt"), "not an archive");
    fs::remove(output);
  }
  // Once each output is removed, only target.txt is left: no temporary file of any case remains.
  EXPECT_EQ(names_in(temp / "otro"), std::vector<std::string>{"target.txt"});
}

// Whoever may write in the output's folder puts a link to a private file in place of the
// archive's temporary file once it is written: the archive is never moved, cut or read
// through that name, and the link and the private file are left alone.
TEST_F(CompressArchiveTest, ATemporaryFileSwappedForALinkIsNeverFollowed) {
  write_file(temp / "grande.bin", morvek::testing::random_bytes(1536 * 1024, 8));
  // Random content, so any volume that held its bytes would differ from what the writer produced.
  const std::string secret = morvek::testing::random_bytes(2560 * 1024, 9);
  write_file(temp / "secreto", secret);
  for (Format format : kWritable) {
    for (const bool split : {false, true}) {
      SCOPED_TRACE(std::string(format_extension(format)) + (split ? ", split" : ", whole"));
      const fs::path folder = temp / "salida";
      const std::optional<uint64_t> volume_size = split ? std::optional<uint64_t>(1) : std::nullopt;
      const CompressRequest r = stored_into_empty_folder(format, volume_size);
      std::vector<fs::path> swapped;
      const auto result = compress_archive(r, [&](uint64_t done, uint64_t total, std::string_view current) {
        // The archive is complete: the writer's last question.
        if (!swapped.empty() || !current.empty() || done != total) return true;
        for (const std::string& name : names_in(folder)) {
          // Only names ending in .tmp are swapped, leaving those that contain ".parte".
          if (!name.ends_with(".tmp") || name.find(".parte") != std::string::npos) continue;
          // The real temporary file is moved aside as apartadoN, and a link to secreto takes its
          // name.
          fs::rename(folder / name, folder / ("apartado" + std::to_string(swapped.size())));
          fs::create_symlink(temp / "secreto", folder / name);
          swapped.push_back(folder / name);
        }
        return true;
      });
      ASSERT_FALSE(swapped.empty());
      for (const fs::path& link : swapped) EXPECT_TRUE(fs::is_symlink(link)) << link;
      EXPECT_EQ(read_file(temp / "secreto"), secret);
      // Nothing is left at the output, not even a link.
      EXPECT_FALSE(fs::exists(fs::symlink_status(r.output)));
      if (!split) {
        // Kept whole, the archive is refused when it is to be moved into place; the detail names
        // the temporary path.
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().detail(), "IO error for operation on " + swapped.front().string() +
                                               ": el archivo temporal fue reemplazado");
        continue;
      }
      // The volumes hold what was written, which the swap moved aside.
      ASSERT_TRUE(result) << error_message(result.error());
      EXPECT_EQ(result->output, r.output.string() + ".001");
      // The cut reads through the descriptor, so the volumes join into the content moved aside as
      // apartado0 and not into secreto.
      const std::string joined = read_file(r.output.string() + ".001") + read_file(r.output.string() + ".002");
      EXPECT_EQ(joined, read_file(folder / "apartado0"));
      EXPECT_NE(joined.substr(0, 4096), secret.substr(0, 4096));
    }
  }
}

}  // namespace
}  // namespace morvek::app
