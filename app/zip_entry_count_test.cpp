// Zips of more than 65,535 entries whose writer left out the ZIP64 end records: the end
// record keeps only the low 16 bits of the count, or 0xFFFF. Every command must still see
// every entry, as the peers do, and an edit must keep them all. And zips whose directory
// disagrees with its end records: every command must refuse them as damaged, never read
// them as shorter archives.

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/command_test_support.h"
#include "tests/support/run_tool.h"
#include "tests/support/temp_folder.h"

namespace morvek::app {
namespace {

namespace fs = std::filesystem;
using morvek::testing::run_tool;
using morvek::testing::read_file;
using morvek::testing::write_file;

constexpr size_t kEntries = 70'000;

// Entry i is "dNN/f<i>.txt" holding the text of i: tiny, and each one tells itself apart.
std::string entry_name(size_t i) {
  char name[32];
  std::snprintf(name, sizeof name, "d%02zu/f%zu.txt", i / 1000, i);
  return name;
}

const std::map<std::string, std::string>& expected_files() {
  static const std::map<std::string, std::string> files = [] {
    std::map<std::string, std::string> out;
    for (size_t i = 0; i < kEntries; ++i) out.emplace(entry_name(i), std::to_string(i));
    return out;
  }();
  return files;
}

// python's zipfile writes argv[2] entries; then the end records are patched by argv[3]:
// "cut-zip64": the ZIP64 end record and locator that python wrote are cut out and the end
//   record's counts set to argv[4]; python then reads the result and prints its count;
// "zip64-count": ZIP64 end records stating argv[4] entries go in front of the end record;
// "short-size": the end record states 0xFFFF entries and a directory one header short.
constexpr std::string_view kMakeArchive = R"(
import io, struct, sys, zipfile
out, count, patch, stated = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4])
buffer = io.BytesIO()
with zipfile.ZipFile(buffer, 'w') as z:
    for i in range(count):
        z.writestr('d%02d/f%d.txt' % (i // 1000, i), str(i))
data = bytearray(buffer.getvalue())
end = data[-22:]
assert end[:4] == b'PK\x05\x06'
if patch == 'cut-zip64':
    assert data[-42:-38] == b'PK\x06\x07', 'no ZIP64 records'
    record = struct.unpack('<Q', data[-34:-26])[0]
    assert data[record:record + 4] == b'PK\x06\x06'
    end[8:12] = struct.pack('<HH', stated, stated)
    data = data[:record] + end
else:
    size, offset = struct.unpack('<II', end[12:20])
    assert offset + size == len(data) - 22, 'python wrote ZIP64 records'
    if patch == 'zip64-count':
        record = struct.pack('<IQHHIIQQQQ', 0x06064b50, 44, 45, 45, 0, 0, stated, stated, size, offset)
        locator = struct.pack('<IIQI', 0x07064b50, 0, offset + size, 1)
        end[8:20] = struct.pack('<HHII', 0xFFFF, 0xFFFF, 0xFFFFFFFF, 0xFFFFFFFF)
        data = data[:offset + size] + record + locator + end
    elif patch == 'short-size':
        position = offset
        while position < offset + size:
            name, extra, comment = struct.unpack('<HHH', data[position + 28:position + 34])
            last = 46 + name + extra + comment
            position += last
        end[8:16] = struct.pack('<HHI', 0xFFFF, 0xFFFF, size - last)
        data = data[:-22] + end
    else:
        sys.exit('unknown patch ' + patch)
open(out, 'wb').write(data)
if patch == 'cut-zip64':
    print(len(zipfile.ZipFile(out).infolist()))
)";

// python's view of an archive: every "dNN/f<i>.txt" entry must hold the text of i; prints
// the entry count and the names of the other entries.
constexpr std::string_view kCheckArchive = R"(
import re, sys, zipfile
z = zipfile.ZipFile(sys.argv[1])
others = []
for info in z.infolist():
    m = re.fullmatch(r'd\d\d/f(\d+)\.txt', info.filename)
    if m is None:
        others.append(info.filename)
    else:
        assert z.read(info) == m.group(1).encode(), info.filename
print(len(z.infolist()), ' '.join(others))
)";

std::string python_check(const fs::path& archive) {
  const auto run = run_tool({"python3", "-c", std::string(kCheckArchive), archive.string()});
  EXPECT_EQ(run.exit_code, 0) << run.output;
  return run.output;
}

// The commands over one archive, and the self-extractor made of it.
class ZipCommandTest : public testing::CommandTest {
 protected:
  CommandOutcome call_on(std::string_view command, const fs::path& archive, Json args = {}) {
    args["archive"] = archive.string();
    return call(command, args);
  }

#ifdef MORVEK_KORDEL
  // create_sfx of `archive` into `work`, then the executable run there without questions;
  // none when create_sfx failed (the test has failed then).
  std::optional<morvek::testing::ToolRun> self_extract(const fs::path& archive, const fs::path& work) {
    const fs::path program = work / "programa";
    fs::create_directories(program / "resources");
    fs::copy_file(MORVEK_KORDEL, program / "resources" / "kordel");
    context.program_folder = program;
    const fs::path exe = work / (archive.stem().string() + ".exe");
    const auto made = call("create_sfx", {{"archive", archive.string()}, {"output", exe.string()}});
    EXPECT_TRUE(made) << made.error();
    if (!made) return std::nullopt;
    return run_tool({exe.string(), "-y"}, work);
  }
#endif
};

class TruncatedCountTest : public ZipCommandTest, public ::testing::WithParamInterface<uint16_t> {
 protected:
  // The patched archive, made once for all the operations of a test.
  fs::path make_archive() {
    const fs::path archive = temp / "origen" / "muchos.zip";
    fs::create_directories(archive.parent_path());
    const auto made = run_tool({"python3", "-c", std::string(kMakeArchive), archive.string(),
                                std::to_string(kEntries), "cut-zip64", std::to_string(GetParam())});
    EXPECT_EQ(made.exit_code, 0) << made.output;
    EXPECT_EQ(made.output, std::to_string(kEntries) + "\n") << "python's own count";
    return archive;
  }
};

TEST_P(TruncatedCountTest, EveryOperationSeesEveryEntry) {
  const fs::path original = make_archive();
  ASSERT_FALSE(HasFailure());
  const std::string total = std::to_string(kEntries);
  struct Operation {
    std::string name;
    std::function<void(const fs::path& archive, const fs::path& work)> check;
  };
  const std::vector<Operation> operations = {
      {"list",
       [&](const fs::path& archive, const fs::path&) {
         const auto listed = call_on("list_archive", archive);
         ASSERT_TRUE(listed) << listed.error();
         const Json& entries = (*listed)["entries"];
         ASSERT_EQ(entries.size(), kEntries);
         EXPECT_EQ(entries.back()["name"], entry_name(kEntries - 1));
       }},
      {"extract",
       [&](const fs::path& archive, const fs::path& work) {
         const auto extracted = call_on("extract", archive, {{"dest", (work / "salida").string()}});
         ASSERT_TRUE(extracted) << extracted.error();
         EXPECT_EQ((*extracted)["files"], kEntries);
         EXPECT_EQ(testing::read_tree(work / "salida"), expected_files());
       }},
      {"verify",
       [&](const fs::path& archive, const fs::path&) {
         const auto verified = call_on("verify", archive);
         ASSERT_TRUE(verified) << verified.error();
         EXPECT_EQ((*verified)["files"], kEntries);
       }},
      {"remove",
       [&](const fs::path& archive, const fs::path&) {
         const auto removed = call_on("remove_from_archive", archive, {{"names", Json::array({entry_name(5)})}});
         ASSERT_TRUE(removed) << removed.error();
         EXPECT_EQ((*removed)["files"], kEntries - 1);
         EXPECT_EQ(python_check(archive), std::to_string(kEntries - 1) + " \n");
       }},
      {"add",
       [&](const fs::path& archive, const fs::path& work) {
         write_file(work / "nuevo.txt", "nuevo");
         const auto added =
             call_on("add_to_archive", archive, {{"inputs", Json::array({(work / "nuevo.txt").string()})}});
         ASSERT_TRUE(added) << added.error();
         EXPECT_EQ((*added)["files"], kEntries + 1);
         EXPECT_EQ(python_check(archive), std::to_string(kEntries + 1) + " nuevo.txt\n");
       }},
#ifdef MORVEK_KORDEL
      {"self-extractor",
       [&](const fs::path& archive, const fs::path& work) {
         const auto run = self_extract(archive, work);
         ASSERT_TRUE(run.has_value());
         EXPECT_EQ(run->exit_code, 0) << run->output;
         EXPECT_NE(run->output.find("Listo: " + total + " archivos en"), std::string::npos)
             << run->output;
         EXPECT_EQ(testing::read_tree(work / "muchos"), expected_files());
       }},
#endif
  };
  for (const Operation& operation : operations) {
    SCOPED_TRACE(operation.name);
    const fs::path work = temp / operation.name;
    fs::create_directories(work);
    fs::copy_file(original, work / "muchos.zip");
    operation.check(work / "muchos.zip", work);
  }
}

// 70,000 entries leave 4,464 in 16 bits; some writers store 0xFFFF instead.
INSTANTIATE_TEST_SUITE_P(Counts, TruncatedCountTest,
                         ::testing::Values(uint16_t{kEntries & 0xFFFF}, uint16_t{0xFFFF}),
                         [](const ::testing::TestParamInfo<uint16_t>& count) {
                           return count.param == 0xFFFF ? std::string("Marker")
                                                       : std::string("LowBits");
                         });

struct Disagreement {
  std::string label;
  std::string patch;  // of kMakeArchive
  size_t stated;      // the ZIP64 count
  std::string error;  // the damaged-archive answer of every command
};

void PrintTo(const Disagreement& d, std::ostream* out) { *out << d.label; }

// A command's answer as text: its error, or the start of its result.
std::string answer_of(const CommandOutcome& outcome) {
  return outcome ? "ok " + outcome->dump().substr(0, 200) : outcome.error();
}

class DisagreeingDirectoryTest : public ZipCommandTest,
                                 public ::testing::WithParamInterface<Disagreement> {};

TEST_P(DisagreeingDirectoryTest, EveryCommandRefusesTheArchiveAsDamaged) {
  const Disagreement& d = GetParam();
  const fs::path archive = temp / "roto.zip";
  const auto made = run_tool({"python3", "-c", std::string(kMakeArchive), archive.string(), "300",
                              d.patch, std::to_string(d.stated)});
  ASSERT_EQ(made.exit_code, 0) << made.output;
  const std::string original = read_file(archive);
  const std::string answer = "E_ZIP\x01" + d.error;
  auto no_file_in = [](const fs::path& folder) {
    return !fs::exists(folder) || testing::read_tree(folder).empty();
  };

  EXPECT_EQ(answer_of(call_on("list_archive", archive)), answer) << "list";
  EXPECT_EQ(answer_of(call_on("verify", archive)), answer) << "verify";
  EXPECT_EQ(answer_of(call_on("extract", archive, {{"dest", (temp / "salida").string()}})), answer)
      << "extract";
  EXPECT_TRUE(no_file_in(temp / "salida"));

  // An edit never rewrites a damaged archive: it stays as it was, and nothing is left beside it.
  EXPECT_EQ(answer_of(call_on("remove_from_archive", archive, {{"names", Json::array({entry_name(5)})}})),
            answer)
      << "remove";
  EXPECT_TRUE(read_file(archive) == original) << "the archive was changed";
  std::vector<fs::path> beside;
  for (const auto& item : fs::directory_iterator(temp.path())) {
    if (item.path().extension() == ".tmp") beside.push_back(item.path());
  }
  EXPECT_EQ(beside, std::vector<fs::path>{});

#ifdef MORVEK_KORDEL
  const auto run = self_extract(archive, temp.path());
  ASSERT_TRUE(run.has_value());
  EXPECT_EQ(run->exit_code, 1) << run->output;
  EXPECT_NE(run->output.find("No se pudo extraer: Error del formato ZIP: " + d.error), std::string::npos)
      << run->output;
  EXPECT_TRUE(no_file_in(temp / "roto"));
#endif
}

INSTANTIATE_TEST_SUITE_P(
    Damage, DisagreeingDirectoryTest,
    ::testing::Values(
        Disagreement{"Zip64CountLowerThanTheHeaders", "zip64-count", 100,
                     "el número de entradas no coincide con el directorio central"},
        Disagreement{"MarkerAndSizeOneHeaderShort", "short-size", 0,
                     "el tamaño del directorio central no coincide con sus cabeceras"}),
    [](const ::testing::TestParamInfo<Disagreement>& param) { return param.param.label; });

}  // namespace
}  // namespace morvek::app
