// Choosing a menu entry: which paths of the selection reach the main program, how it is
// started, and when nothing is started at all.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "shellext/menu_table.h"
#include "shellext/shell_host.h"
#include "tests/support/temp_folder.h"

namespace shellext::testing {
namespace {

using std::chrono::milliseconds;

constexpr milliseconds kProgramPatience{15000};

// A library with the fake main program beside it, a folder for its records, and a
// working folder of its own that the host runs in.
class InvokeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    copy_program(ZELVAR_SHELL_LIBRARY, temp / "lib" / "zelvar_shell.so");
    copy_program(FAKE_MAIN_PROGRAM, temp / "lib" / "Morvek");
    std::filesystem::create_directories(records);
    std::filesystem::create_directories(work);
    setenv("FAKE_MAIN_RECORDS", records.c_str(), 1);
    setenv("FAKE_MAIN_MARKER", "host-environment-7431", 1);
    previous_folder = std::filesystem::current_path();
    std::filesystem::current_path(work);
    library.emplace(temp / "lib" / "zelvar_shell.so");
  }
  void TearDown() override {
    library.reset();
    std::filesystem::current_path(previous_folder);
    unsetenv("FAKE_MAIN_RECORDS");
    unsetenv("FAKE_MAIN_MARKER");
    unsetenv("FAKE_MAIN_HOLD");
  }

  // The leaf `index` of the compress root.
  Ref<IExplorerCommand> compress_leaf(std::size_t index) {
    auto leaves = LoadedLibrary::children(library->root(kMenuRoots[0].id).get());
    return std::move(leaves.at(index));
  }

  // Invokes `command` on `selection` and checks that the fakes got back every reference
  // and every string they handed out.
  HRESULT invoke(IExplorerCommand* command, std::vector<FakeSelection> selection,
                 std::optional<HRESULT> count_failure = std::nullopt) {
    Ledger ledger;
    FakeItemArray items(std::move(selection), ledger, count_failure);
    const HRESULT hr = command->Invoke(&items, nullptr);
    EXPECT_EQ(items.references(), 1u);
    EXPECT_EQ(ledger.items_alive(), 0);
    if (Ledger::kCanTellFreed) {
      EXPECT_EQ(ledger.strings_not_freed(), 0u);
    }
    strings_handed_out = ledger.strings_handed_out();
    return hr;
  }

  morvek::testing::TempFolder temp;
  const std::filesystem::path records = temp / "records";
  const std::filesystem::path work = temp / "work";
  std::filesystem::path previous_folder;
  std::optional<LoadedLibrary> library;
  std::size_t strings_handed_out = 0;
};

// True while process `pid` exists and has not ended (an ended child of a parent that
// does not reap stays listed as a zombie).
bool running(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z' &&
         line[close + 2] != 'X';
}

FakeSelection path(std::string_view utf8_path) {
  return {FakeSelection::kItem, S_OK, utf16(utf8_path)};
}

TEST_F(InvokeTest, OneProgramGetsTheFlagAndTheUsablePathsInSelectionOrder) {
  const std::vector<std::string> usable = {
      "/datos/informe anual.pdf",
      "/datos/it's \"quoted\"",
      "$(touch INJECTED)",
      "a;touch INJECTED2",
      "*",
      "back\\slash\\",
      "/datos/a\tb",
      "/datos/\u00f1and\u00fa/\u65e5\u672c/\U0001F600",
      "--open",
  };
  std::vector<FakeSelection> selection = {
      path(usable[0]),
      {FakeSelection::kGetItemFails, S_OK, u"/never/seen"},
      path(usable[1]),
      {FakeSelection::kNullItem, S_OK, u""},
      path(usable[2]),
      {FakeSelection::kItem, E_INVALIDARG, u""},  // a virtual item: no file-system path
      path(usable[3]),
      {FakeSelection::kItem, S_OK, std::u16string(u"/lone") + char16_t(0xD800) + u"x"},
      path(usable[4]),
      {FakeSelection::kItem, S_OK, std::u16string(u"/trail") + char16_t(0xDC00)},
      path(usable[5]),
      path(""),
      path(usable[6]),
      path(usable[7]),
      path(usable[8]),
  };
  // A descriptor the host leaves open to children must not reach the program.
  int leaked[2];
  ASSERT_EQ(pipe(leaked), 0);
  const std::string hold = (temp / "let-go").string();
  setenv("FAKE_MAIN_HOLD", hold.c_str(), 1);

  EXPECT_EQ(invoke(compress_leaf(0).get(), selection), S_OK);
  EXPECT_EQ(strings_handed_out, 12u);  // every item with a path, usable or not
  // Invoke has returned; the program is still there, waiting to be let go.
  auto seen = wait_for_records(records, 1, kProgramPatience);
  ASSERT_EQ(seen.size(), 1u);
  const ProgramRecord& record = seen[0];
  EXPECT_TRUE(running(record.pid)) << "the program should still run";
  errno = 0;
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD) << "the host was left a child to reap";

  std::vector<std::string> expected = {(temp / "lib" / "Morvek").string(), "--compress-zip"};
  expected.insert(expected.end(), usable.begin(), usable.end());
  EXPECT_EQ(record.args, expected);
  EXPECT_EQ(record.folder, std::filesystem::canonical(work).string());
  EXPECT_EQ(record.marker, "host-environment-7431");
  for (int fd : record.descriptors) EXPECT_LT(fd, 3) << "descriptor " << fd << " inherited";

  morvek::testing::write_file(hold, "");
  for (int i = 0; i < 1500 && running(record.pid); ++i) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  EXPECT_FALSE(running(record.pid)) << "the program did not end";
  // No shell read the paths, and nothing else started.
  EXPECT_FALSE(std::filesystem::exists(work / "INJECTED"));
  EXPECT_FALSE(std::filesystem::exists(work / "INJECTED2"));
  EXPECT_EQ(wait_for_records(records, 2, milliseconds(200)).size(), 1u);
  close(leaked[0]);
  close(leaked[1]);
}

TEST_F(InvokeTest, NothingStartsWithoutAUsablePathALeafOrAProgram) {
  struct NothingCase {
    const char* name;
    bool root;
    std::vector<FakeSelection> selection;
    std::optional<HRESULT> count_failure;
    HRESULT result;
  };
  const HRESULT kUnexpected = hresult(0x8000FFFF);
  const std::vector<NothingCase> cases = {
      {"a root", true, {path("/datos/a.txt")}, std::nullopt, S_OK},
      {"an empty selection", false, {}, std::nullopt, S_OK},
      {"only virtual items",
       false,
       {{FakeSelection::kItem, E_FAIL, u""}, {FakeSelection::kItem, E_INVALIDARG, u""}},
       std::nullopt,
       S_OK},
      {"only unusable items",
       false,
       {{FakeSelection::kGetItemFails, S_OK, u"/x"}, {FakeSelection::kNullItem, S_OK, u""},
        path("")},
       std::nullopt,
       S_OK},
      {"a failing count", false, {path("/datos/a.txt")}, kUnexpected, kUnexpected},
  };
  for (const NothingCase& test : cases) {
    SCOPED_TRACE(test.name);
    auto command = test.root ? library->root(kMenuRoots[0].id) : compress_leaf(1);
    EXPECT_EQ(invoke(command.get(), test.selection, test.count_failure), test.result);
  }
  EXPECT_EQ(library->root(kMenuRoots[1].id)->Invoke(nullptr, nullptr), S_OK);
  EXPECT_EQ(compress_leaf(0)->Invoke(nullptr, nullptr), E_POINTER);

  // Without any main program beside it the library starts nothing and says nothing.
  std::filesystem::remove(temp / "lib" / "Morvek");
  EXPECT_EQ(invoke(compress_leaf(0).get(), {path("/datos/a.txt")}), S_OK);

  EXPECT_TRUE(wait_for_records(records, 1, milliseconds(300)).empty());
}

TEST_F(InvokeTest, AProgramPutInPlaceAfterOneChoiceIsFoundByTheNext) {
  std::filesystem::remove(temp / "lib" / "Morvek");
  auto extract_here =
      std::move(LoadedLibrary::children(library->root(kMenuRoots[3].id).get()).at(0));
  EXPECT_EQ(invoke(extract_here.get(), {path("/datos/a.zip")}), S_OK);
  EXPECT_TRUE(wait_for_records(records, 1, milliseconds(200)).empty());

  copy_program(FAKE_MAIN_PROGRAM, temp / "zelvar-archivos");
  EXPECT_EQ(invoke(extract_here.get(), {path("/datos/a.zip"), path("/datos/b.7z")}), S_OK);
  const auto seen = wait_for_records(records, 1, kProgramPatience);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].args, (std::vector<std::string>{(temp / "zelvar-archivos").string(),
                                                    "--extract-here", "/datos/a.zip",
                                                    "/datos/b.7z"}));
}

TEST_F(InvokeTest, EachLeafPassesItsOwnFlag) {
  const char* const flags[] = {"--compress-zip", "--compress-7z", "--compress",
                               "--extract-here", "--extract-to", "--open"};
  std::vector<std::string> seen_flags;
  for (const MenuEntry* root : {&kMenuRoots[2], &kMenuRoots[3]}) {
    for (auto& leaf : LoadedLibrary::children(library->root(root->id).get())) {
      std::filesystem::remove_all(records);
      std::filesystem::create_directories(records);
      ASSERT_EQ(invoke(leaf.get(), {path("/datos/x")}), S_OK);
      const auto seen = wait_for_records(records, 1, kProgramPatience);
      ASSERT_EQ(seen.size(), 1u);
      ASSERT_EQ(seen[0].args.size(), 3u);
      EXPECT_EQ(seen[0].args[2], "/datos/x");
      seen_flags.push_back(seen[0].args[1]);
    }
  }
  EXPECT_EQ(seen_flags, std::vector<std::string>(std::begin(flags), std::end(flags)));
}

}  // namespace
}  // namespace shellext::testing
