// Small tars of every type flag, with the size field zero or not and data present or not,
// in the ustar, GNU, v7 and pax flavours (the regular and folder flags also named by a GNU
// long name), and pax sparse files named with and without a final '/', listed, tested and
// extracted by us and extracted by GNU tar and bsdtar. Where we extract, one of them extracts the same; where we refuse,
// one of them refuses too. The differences that remain are those the README states: no
// symbolic link, device or FIFO is created, an entry of a type we do not know is passed
// over, a hard link is a copy whose pax size is its own data, a GNU long name comes before
// a pax path, and a sparse map that does not account for the stored data is refused.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "core/codec/stream_codec_test_util.h"
#include "core/read/extract.h"
#include "tests/support/temp_folder.h"

namespace morvek {
namespace {

namespace fs = std::filesystem;
using morvek::testing::quoted;
using morvek::testing::read_file;
using morvek::testing::run_tool;
using morvek::testing::TempFolder;

// The type flags we read; any other is passed over.
constexpr std::string_view kKnownTypes("01234567SDLKxXgV\0", 17);

// Everything under `root` by relative path: "d" for a folder, "f:" and the bytes for a
// file, "other" for what is neither (a symbolic link, a device, a FIFO).
std::map<std::string, std::string> tree_of(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& item : fs::recursive_directory_iterator(root)) {
    const std::string relative = fs::relative(item.path(), root).generic_string();
    const fs::file_type type = item.symlink_status().type();
    out[relative] = type == fs::file_type::directory ? "d"
                    : type == fs::file_type::regular ? "f:" + read_file(item.path())
                                                     : "other";
  }
  return out;
}

struct Outcome {
  bool ok = false;
  std::map<std::string, std::string> tree;
};

// What a peer extracts, less what the README says we never create: the entries that are
// no file or folder, and the case's entry when its type is one we do not know.
Outcome peer_outcome(const std::string& tool, const fs::path& archive, const fs::path& out, char type) {
  fs::create_directories(out);
  Outcome outcome;
  outcome.ok = run_tool(tool + " -C " + quoted(out) + " -xf " + quoted(archive)) == 0;
  outcome.tree = tree_of(out);
  std::erase_if(outcome.tree, [](const auto& item) { return item.second == "other"; });
  if (kKnownTypes.find(type) == std::string_view::npos) {
    outcome.tree.erase("e");
  }
  return outcome;
}

std::string describe(const Outcome& outcome) {
  std::string text = outcome.ok ? "ok {" : "failed {";
  for (const auto& [name, what] : outcome.tree) text += " " + name + "=" + what;
  return text + " }";
}

// The refusals the README states where a peer extracts something: a hard link whose pax
// size announces data that is not there, an empty GNU long name next to a pax path, a
// sparse map that does not account for the stored data.
bool stated_refusal(std::string_view stem, char type, std::string_view error) {
  const bool pax = stem.starts_with("pax-");
  const bool sized = !stem.contains("-0-");
  if (type == '1' && pax && sized && stem.contains("-nodata-")) return true;
  if (type == 'L' && pax && error.ends_with("(posible zip-slip): ")) return true;
  return type == 'S' && error.ends_with("mapa de archivo disperso no válido");
}

// Whether our extraction is the peer's, but for the differences the README states: the
// file a hard link names is never written through the link (peers make real links), and a
// GNU long name ("HELLO" in these cases) comes before a pax path ("e").
bool same_as_peer(std::string_view stem, char type, Outcome ours, Outcome peer) {
  if (!peer.ok) return false;
  if (type == '1') {
    if (ours.tree["first.txt"] != "f:first") return false;
    ours.tree.erase("first.txt");
    peer.tree.erase("first.txt");
  }
  if (type == 'L' && stem.starts_with("pax-") && ours.tree.contains("HELLO")) {
    ours.tree["e"] = ours.tree["HELLO"];
    ours.tree.erase("HELLO");
  }
  return ours.tree == peer.tree;
}

TEST(TarPeerCases, EveryDisagreementWithGnuTarAndBsdtarIsOneTheReadmeStates) {
  TempFolder dir;
  const fs::path cases = dir / "cases";
  fs::create_directories(cases);
  ASSERT_EQ(run_tool("python3 " + quoted(MORVEK_TAR_PEER_CASES) + " " + quoted(cases)), 0);
  std::set<fs::path> archives;
  for (const auto& item : fs::directory_iterator(cases)) archives.insert(item.path());
  ASSERT_GT(archives.size(), 300u);

  for (const fs::path& archive : archives) {
    const std::string stem = archive.stem().string();
    SCOPED_TRACE(stem);
    const char type = static_cast<char>(std::stoi(stem.substr(stem.rfind('-') + 1), nullptr, 16));
    const fs::path out = dir / "out" / stem;
    const Outcome gnu = peer_outcome("tar", archive, out / "gnu", type);
    const Outcome bsd = peer_outcome("bsdtar", archive, out / "bsd", type);

    Outcome ours;
    const auto extracted = extract_archive(archive, ExtractMode::extract(out / "ours"));
    ours.ok = extracted.has_value();
    ours.tree = tree_of(out / "ours");
    const auto peers = "GNU tar: " + describe(gnu) + "\nbsdtar: " + describe(bsd) + "\nours: " +
                       describe(ours) + (ours.ok ? "" : " " + error_message(extracted.error()));
    const std::string error = ours.ok ? "" : error_message(extracted.error());
    if (!ours.ok && stated_refusal(stem, type, error)) continue;
    if (ours.ok) {
      EXPECT_TRUE(same_as_peer(stem, type, ours, gnu) || same_as_peer(stem, type, ours, bsd)) << peers;
    } else {
      EXPECT_TRUE(!gnu.ok || !bsd.ok) << peers;
    }

    // A test reads what an extraction reads.
    const auto tested = extract_archive(archive, ExtractMode::test());
    ASSERT_EQ(tested.has_value(), extracted.has_value()) << peers;
    if (!ours.ok) {
      EXPECT_EQ(tested.error(), extracted.error());
      continue;
    }
    EXPECT_EQ(tested->files, extracted->files);
    EXPECT_EQ(tested->dirs, extracted->dirs);
    // The listing names what the extraction made, hard-link copies apart.
    const auto listing = list_entries(archive);
    ASSERT_TRUE(listing.has_value()) << error_message(listing.error());
    std::set<std::string> listed;
    for (const ArchiveEntryInfo& entry : listing->entries) {
      std::string name = entry.name;
      if (name.ends_with('/')) name.pop_back();
      EXPECT_TRUE(ours.tree.contains(name)) << name << "\n" << peers;
      EXPECT_EQ(entry.is_dir, ours.tree[name] == "d") << name;
      listed.insert(name);
    }
    for (const auto& [name, what] : ours.tree) {
      if (type == '1' && name == "e") continue;
      EXPECT_TRUE(listed.contains(name)) << name << " is not listed\n" << peers;
    }
  }
}

}  // namespace
}  // namespace morvek
