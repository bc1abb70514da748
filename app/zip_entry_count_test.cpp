// Zips of more than 65,535 entries whose writer left out the ZIP64 end records: the end
// record keeps only the low 16 bits of the count, or 0xFFFF. Every command must still see
// every entry, as the peers do, and an edit must keep them all.

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>

#include "app/command_test_support.h"
#include "tests/support/run_tool.h"
#include "tests/support/temp_folder.h"

namespace morvek::app {
namespace {

namespace fs = std::filesystem;
using morvek::testing::run_tool;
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

// python's zipfile writes the archive with its ZIP64 end record and locator; both are cut
// out and the end record's counts set to argv[3]. python then reads the patched archive
// and prints how many entries it sees.
constexpr std::string_view kMakeArchive = R"(
import io, struct, sys, zipfile
out, count, stored = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
buffer = io.BytesIO()
with zipfile.ZipFile(buffer, 'w') as z:
    for i in range(count):
        z.writestr('d%02d/f%d.txt' % (i // 1000, i), str(i))
data = bytearray(buffer.getvalue())
end = data[-22:]
assert end[:4] == b'PK\x05\x06' and data[-42:-38] == b'PK\x06\x07', 'no ZIP64 records'
record = struct.unpack('<Q', data[-34:-26])[0]
assert data[record:record + 4] == b'PK\x06\x06'
end[8:12] = struct.pack('<HH', stored, stored)
data = data[:record] + end
open(out, 'wb').write(data)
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

class TruncatedCountTest : public testing::CommandTest,
                           public ::testing::WithParamInterface<uint16_t> {
 protected:
  // The patched archive, made once for all the operations of a test.
  fs::path make_archive() {
    const fs::path archive = temp / "origen" / "muchos.zip";
    fs::create_directories(archive.parent_path());
    const auto made = run_tool({"python3", "-c", std::string(kMakeArchive), archive.string(),
                                std::to_string(kEntries), std::to_string(GetParam())});
    EXPECT_EQ(made.exit_code, 0) << made.output;
    EXPECT_EQ(made.output, std::to_string(kEntries) + "\n") << "python's own count";
    return archive;
  }

  CommandOutcome call_on(std::string_view command, const fs::path& archive, Json args = {}) {
    args["archive"] = archive.string();
    return call(command, args);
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
         const fs::path program = work / "programa";
         fs::create_directories(program / "resources");
         fs::copy_file(MORVEK_KORDEL, program / "resources" / "kordel");
         context.program_folder = program;
         const fs::path exe = work / "muchos.exe";
         const auto made = call("create_sfx", {{"archive", archive.string()}, {"output", exe.string()}});
         ASSERT_TRUE(made) << made.error();
         const auto run = run_tool({exe.string(), "-y"}, work);
         EXPECT_EQ(run.exit_code, 0) << run.output;
         EXPECT_NE(run.output.find("Listo: " + total + " archivos en"), std::string::npos)
             << run.output;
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

}  // namespace
}  // namespace morvek::app
