/*
 * Exercises the naming rules inside a temporary folder. touch and folder create files and folders
 * there so unique_path and suggest_output_path meet taken names; archive_stem and
 * default_extract_dir are checked on names alone.
 */
#include "core/common/naming.h"

#include <gtest/gtest.h>

#include "platform/path_text.h"
#include "tests/support/temp_folder.h"

namespace morvek {
namespace {

class NamingTest : public ::testing::Test {
 protected:
  // Both helpers return the path under the temporary folder, ready to compare with what the
  // functions propose.
  std::filesystem::path touch(const std::string& name) {
    testing::write_file(dir_ / name, "x");
    return dir_ / name;
  }
  std::filesystem::path folder(const std::string& name) {
    std::filesystem::create_directories(dir_ / name);
    return dir_ / name;
  }
  testing::TempFolder dir_;
};

TEST_F(NamingTest, UniquePathNumbersTakenNames) {
  EXPECT_EQ(unique_path(dir_ / "free.zip"), dir_ / "free.zip");
  // Nothing exists there, so the path is free even though its folder is missing.
  EXPECT_EQ(unique_path(dir_ / "no/such/folder/x.zip"), dir_ / "no/such/folder/x.zip");

  touch("informe.zip");
  EXPECT_EQ(unique_path(dir_ / "informe.zip"), dir_ / "informe (2).zip");
  touch("informe (2).zip");
  touch("informe (3).zip");
  EXPECT_EQ(unique_path(dir_ / "informe.zip"), dir_ / "informe (4).zip");

  touch("copia.tar.gz");
  // Only the last extension is moved, so the number lands inside a compound suffix.
  EXPECT_EQ(unique_path(dir_ / "copia.tar.gz"), dir_ / "copia.tar (2).gz");
  touch(".profile");
  EXPECT_EQ(unique_path(dir_ / ".profile"), dir_ / ".profile (2)");
  folder("fotos");
  EXPECT_EQ(unique_path(dir_ / "fotos"), dir_ / "fotos (2)");
}

TEST_F(NamingTest, AVolumeSetTakesItsArchiveName) {
  touch("big.zip.001");
  EXPECT_EQ(unique_path(dir_ / "big.zip"), dir_ / "big (2).zip");
  touch("ancho.7z.0001");
  EXPECT_EQ(unique_path(dir_ / "ancho.7z"), dir_ / "ancho (2).7z");
  touch("fecha.zip.20240101");
  // Eight digits pass the volume-number rule, yet 'fecha.zip' is expected to stay free, so
  // existing_volume_set does not count this file as a set under it.
  EXPECT_EQ(unique_path(dir_ / "fecha.zip"), dir_ / "fecha.zip");
  touch("big (2).zip.002");
  // The volume 'big (2).zip.002' takes 'big (2).zip' as well, so numbering goes on to 3.
  EXPECT_EQ(unique_path(dir_ / "big.zip"), dir_ / "big (3).zip");

  touch("big.txt");
  // The suggestion goes through the same check: 'big.zip' and 'big (2).zip' are both taken, so
  // 'big.txt' gets 'big (3).zip'.
  EXPECT_EQ(suggest_output_path({dir_ / "big.txt"}, Format::Zip), dir_ / "big (3).zip");
}

TEST_F(NamingTest, SuggestOutputPathForOneItem) {
  const auto fotos = folder("fotos");
  EXPECT_EQ(suggest_output_path({fotos}, Format::Zip), dir_ / "fotos.zip");
  const auto informe = touch("docs/informe.pdf");
  EXPECT_EQ(suggest_output_path({informe}, Format::SevenZip), dir_ / "docs/informe.7z");
  // A folder keeps its dots; a file loses its last extension.
  EXPECT_EQ(suggest_output_path({folder("mis.datos")}, Format::Zip), dir_ / "mis.datos.zip");
  EXPECT_EQ(suggest_output_path({touch("otra/mis.datos")}, Format::Zip), dir_ / "otra/mis.zip");
  // A path that does not exist is named like a file.
  EXPECT_EQ(suggest_output_path({dir_ / "gone.txt"}, Format::Tar), dir_ / "gone.tar");
}

TEST_F(NamingTest, SuggestOutputPathForSeveralItemsUsesTheirFolder) {
  const auto a = touch("docs/a.txt");
  const auto b = touch("docs/b.txt");
  EXPECT_EQ(suggest_output_path({a, b}, Format::TarGz), dir_ / "docs/docs.tar.gz");
  touch("docs/docs.tar.gz");
  EXPECT_EQ(suggest_output_path({a, b}, Format::TarGz), dir_ / "docs/docs.tar (2).gz");
  // At the root there is no folder name.
  EXPECT_EQ(suggest_output_path({"/a", "/b"}, Format::Zip).parent_path(), "/");
  EXPECT_EQ(platform::file_name(suggest_output_path({"/a", "/b"}, Format::Zip))->native(),
            "archivos.zip");
  // An empty selection gives a relative name with no folder.
  EXPECT_EQ(suggest_output_path({}, Format::Zip), "archivos.zip");
}

TEST_F(NamingTest, SuggestOutputPathForSingleStreams) {
  const auto informe = touch("informe.pdf");
  const auto other = touch("otro.txt");
  EXPECT_EQ(suggest_output_path({informe}, Format::Gz), dir_ / "informe.pdf.gz");
  // Even with several items, a single stream takes only the first item's name.
  EXPECT_EQ(suggest_output_path({informe, other}, Format::Xz), dir_ / "informe.pdf.xz");
  touch("informe.pdf.bz2");
  EXPECT_EQ(suggest_output_path({informe}, Format::Bz2), dir_ / "informe.pdf (2).bz2");
}

TEST(ArchiveStem, CutsVolumeNumberAndSuffix) {
  struct Case {
    std::string_view name;
    std::string_view stem;
  };
  // 'a.tar.bz2.0042' loses both its volume number and its compound suffix; 'raro.dat' matches no
  // suffix and stays whole.
  const Case cases[] = {
      {"Copia.TAR.GZ", "Copia"}, {"fotos.zip.001", "fotos"}, {"notas.txt.gz", "notas.txt"},
      {"datos.001", "datos"},    {".zip", ""},               {".tar.gz", ""},
      {"x.tgz", "x"},            {"raro.dat", "raro.dat"},   {"a.tar.bz2.0042", "a"},
  };
  for (const auto& c : cases) EXPECT_EQ(archive_stem(c.name), c.stem) << c.name;
}

TEST(DefaultExtractDir, BesideTheArchive) {
  struct Case {
    std::string_view archive;
    std::string_view folder;
  };
  // '.tar.gz' has an empty stem, so join returns the folder itself. 'fotos.7z' has no folder part,
  // so its result stays relative. '/' has no file name and falls back to 'extraido' at the root.
  const Case cases[] = {
      {"/bajadas/fotos.zip", "/bajadas/fotos"},
      {"/b/x.tar.gz.001", "/b/x"},
      {"/b/notas.txt.gz", "/b"},
      {"/b/raro.dat", "/b/raro"},
      {"/b/.tar.gz", "/b"},
      {"/b/Copia.TAR.XZ", "/b/Copia"},
      {"/b/pack.zst", "/b"},
      {"fotos.7z", "fotos"},
      {"/", "/extraido"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(default_extract_dir(std::string(c.archive)).native(), c.folder) << c.archive;
  }
}

}  // namespace
}  // namespace morvek
