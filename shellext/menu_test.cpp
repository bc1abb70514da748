// The menus as the file manager reads them: titles in the user's language, flags, names
// and sub-commands of every entry, and where the main program is looked for.
#include <cstdlib>
#include <optional>

#include <gtest/gtest.h>

#include "shellext/menu_table.h"
#include "shellext/shell_host.h"
#include "tests/support/temp_folder.h"

namespace shellext::testing {
namespace {

// What a file manager should read from one entry. The titles are spelled out here instead of being
// taken from kMenuRoots, so a change to the table's text fails these checks rather than passing
// along with it.
struct ExpectedEntry {
  const char* spanish;
  const char* english;
  GUID id;
};

// Expected in the order the enumerator hands the leaves out, and shared by both compress roots,
// since both point to the same leaves with the same canonical names.
const ExpectedEntry kCompressLeavesSeen[] = {
    {"Comprimir a .zip", "Compress to .zip", menu_guid(0x5A, 0x11)},
    {"Comprimir a .7z", "Compress to .7z", menu_guid(0x5A, 0x12)},
    {"Comprimir con opciones\u2026", "Compress with options\u2026", menu_guid(0x5A, 0x13)},
};
const ExpectedEntry kExtractLeavesSeen[] = {
    {"Extraer aqu\u00ed", "Extract here", menu_guid(0x5A, 0x21)},
    {"Extraer en carpeta con su nombre", "Extract to a folder named after it",
     menu_guid(0x5A, 0x22)},
    {"Abrir con Morvek", "Open with Morvek", menu_guid(0x5A, 0x23)},
};
// The leaves are bound by reference to an array of exactly three, so an expected root with any
// other count does not compile.
struct ExpectedRoot {
  ExpectedEntry entry;
  const ExpectedEntry (&leaves)[3];
};
// Same order as kMenuRoots. The two roots of each kind differ only in the byte that menu_guid
// takes first, and each pair has identical titles and leaves.
const ExpectedRoot kRootsSeen[] = {
    {{"Comprimir con Morvek", "Compress with Morvek", menu_guid(0x5A, 0x01)}, kCompressLeavesSeen},
    {{"Extraer con Morvek", "Extract with Morvek", menu_guid(0x5A, 0x02)}, kExtractLeavesSeen},
    {{"Comprimir con Morvek", "Compress with Morvek", menu_guid(0x5B, 0x01)}, kCompressLeavesSeen},
    {{"Extraer con Morvek", "Extract with Morvek", menu_guid(0x5B, 0x02)}, kExtractLeavesSeen},
};

// Sets the three locale variables (none: unset) for the life of the object.
class LocaleEnvironment {
 public:
  // A null value unsets the variable, so a value left in the runner's environment cannot decide a
  // case that expects it absent.
  LocaleEnvironment(const char* all, const char* messages, const char* lang) {
    set("LC_ALL", all);
    set("LC_MESSAGES", messages);
    set("LANG", lang);
  }
  // All three are unset, not restored to what they were before, so after this object no locale
  // variable remains.
  ~LocaleEnvironment() {
    unsetenv("LC_ALL");
    unsetenv("LC_MESSAGES");
    unsetenv("LANG");
  }

 private:
  static void set(const char* name, const char* value) {
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
};

// The selection is null because the title does not depend on it. take_string converts the
// task-memory string and frees it.
std::string title(IExplorerCommand* command) {
  LPWSTR name = nullptr;
  EXPECT_EQ(command->GetTitle(nullptr, &name), S_OK);
  return take_string(name);
}

// Checks everything a file manager reads from one entry but its icon.
void expect_entry(IExplorerCommand* command, const ExpectedEntry& expected, bool spanish,
                  bool root) {
  EXPECT_EQ(title(command), spanish ? expected.spanish : expected.english);
  GUID name{};
  EXPECT_EQ(command->GetCanonicalName(&name), S_OK);
  EXPECT_EQ(name, expected.id);
  // 99 is neither expected answer, so a call that returns S_OK without writing the flags fails.
  // The state below is checked the same way.
  EXPCMDFLAGS flags = 99;
  EXPECT_EQ(command->GetFlags(&flags), S_OK);
  EXPECT_EQ(flags, root ? ECF_HASSUBCOMMANDS : ECF_DEFAULT);
  EXPCMDSTATE state = 99;
  EXPECT_EQ(command->GetState(nullptr, kTrue, &state), S_OK);
  EXPECT_EQ(state, ECS_ENABLED);
  LPWSTR tip = nullptr;
  // Besides answering E_NOTIMPL, the tooltip call must leave the out pointer null, so the caller
  // has nothing to free.
  EXPECT_EQ(command->GetToolTip(nullptr, &tip), E_NOTIMPL);
  EXPECT_EQ(tip, nullptr);
}

TEST(ShellMenus, EveryEntryInTheUsersLanguage) {
  struct LocaleCase {
    const char* all;
    const char* messages;
    const char* lang;
    bool spanish;
  };
  // The precedence is LC_ALL, then LC_MESSAGES, then LANG, and an empty value is skipped. Spanish
  // is chosen only when the language part is "es": "est_EE" has the same first two letters but is
  // English, as are "C", "C.UTF-8" and the all-unset case.
  const LocaleCase cases[] = {
      {nullptr, nullptr, "es_ES.UTF-8", true},
      {nullptr, nullptr, "es_MX", true},
      {"es", nullptr, nullptr, true},
      {"es_ES.UTF-8", nullptr, "de_DE.UTF-8", true},
      {"de_DE.UTF-8", "es_ES.UTF-8", "es_ES.UTF-8", false},  // LC_ALL comes first
      {nullptr, "es_AR.UTF-8", "de_DE.UTF-8", true},        // then LC_MESSAGES
      {nullptr, "en_GB.UTF-8", "es_ES.UTF-8", false},
      {"", "", "es_CL", true},  // empty ones do not count
      {nullptr, nullptr, "de_DE.UTF-8", false},
      {nullptr, nullptr, "C", false},
      {nullptr, nullptr, "C.UTF-8", false},
      {nullptr, nullptr, "est_EE", false},
      {nullptr, nullptr, nullptr, false},
  };
  LoadedLibrary library(ZELVAR_SHELL_LIBRARY);
  // The same objects throughout: the language is read on every call.
  std::vector<Ref<IExplorerCommand>> roots;
  // The roots and their leaves are fetched once, before any locale is set. Correct titles in every
  // case therefore show that the language is read on each GetTitle call and not stored when an
  // object is made.
  std::vector<std::vector<Ref<IExplorerCommand>>> leaves;
  for (const ExpectedRoot& root : kRootsSeen) {
    roots.push_back(library.root(root.entry.id));
    leaves.push_back(LoadedLibrary::children(roots.back().get()));
  }
  for (const LocaleCase& locale : cases) {
    SCOPED_TRACE(::testing::Message() << "LC_ALL=" << (locale.all ? locale.all : "(unset)")
                                    << " LC_MESSAGES="
                                    << (locale.messages ? locale.messages : "(unset)")
                                    << " LANG=" << (locale.lang ? locale.lang : "(unset)"));
    // Declared inside the loop, so its destructor unsets all three variables before the next case
    // sets its own.
    LocaleEnvironment environment(locale.all, locale.messages, locale.lang);
    for (std::size_t r = 0; r < roots.size(); ++r) {
      expect_entry(roots[r].get(), kRootsSeen[r].entry, locale.spanish, true);
      // ASSERT stops the test when the count differs, because the loop below indexes exactly three
      // leaves.
      ASSERT_EQ(leaves[r].size(), 3u);
      for (std::size_t l = 0; l < 3; ++l) {
        expect_entry(leaves[r][l].get(), kRootsSeen[r].leaves[l], locale.spanish, false);
      }
    }
  }
}

// A leaf must still answer S_OK and hand out an enumerator; its first Next(1) answers S_FALSE with
// nothing fetched.
TEST(ShellMenus, ALeafHasAnEmptyEnumerator) {
  LoadedLibrary library(ZELVAR_SHELL_LIBRARY);
  for (const MenuEntry& root : kMenuRoots) {
    auto command = library.root(root.id);
    for (auto& leaf : LoadedLibrary::children(command.get())) {
      Ref<IEnumExplorerCommand> enumerator;
      ASSERT_EQ(leaf->EnumSubCommands(enumerator.put()), S_OK);
      IExplorerCommand* got = nullptr;
      // The count starts at 7 and the pointer at null, so the test sees Next write zero and hand
      // out no object.
      ULONG fetched = 7;
      EXPECT_EQ(enumerator->Next(1, &got, &fetched), S_FALSE);
      EXPECT_EQ(fetched, 0u);
      EXPECT_EQ(got, nullptr);
    }
  }
  // By this point every command and enumerator from the loop has been released, so the library's
  // live-object count must be back to zero.
  EXPECT_EQ(library.can_unload_now(), S_OK);
}

// The icon location of an entry: the main program's path and ",0"; none without one.
std::optional<std::string> icon(IExplorerCommand* command) {
  LPWSTR location = nullptr;
  const HRESULT hr = command->GetIcon(nullptr, &location);
  // When there is no icon, the out pointer must stay null, so the caller has nothing to free.
  if (hr == E_NOTIMPL) {
    EXPECT_EQ(location, nullptr);
    return std::nullopt;
  }
  EXPECT_EQ(hr, S_OK);
  return take_string(location);
}

// The search order shown by these cases: the library's own folder, then the folder above it.
// Within a folder, "Morvek" is tried before "zelvar-archivos". A name counts only if it resolves
// to a regular file.
TEST(ShellMenus, TheMainProgramIsLookedForBesideTheLibraryThenInTheFolderAbove) {
  // The library sits in top/lib; each case lays out programs around it.
  struct SearchCase {
    const char* name;
    std::vector<std::string> programs;  // files made, relative to "top"
    std::vector<std::string> folders;   // folders made
    std::vector<std::pair<std::string, std::string>> links;  // link, its target
    // The expected icon path is relative to "top"; nullopt means GetIcon answers E_NOTIMPL.
    std::optional<std::string> found;   // relative to "top"
  };
  const SearchCase cases[] = {
      {"beside the library", {"lib/Morvek", "Morvek"}, {}, {}, "lib/Morvek"},
      {"only in the folder above", {"Morvek"}, {}, {}, "Morvek"},
      {"both names in one folder", {"lib/zelvar-archivos", "lib/Morvek"}, {}, {}, "lib/Morvek"},
      {"only the second name", {"lib/zelvar-archivos"}, {}, {}, "lib/zelvar-archivos"},
      {"a folder is searched for both names before the next",
       {"lib/zelvar-archivos", "Morvek"}, {}, {}, "lib/zelvar-archivos"},
      {"a folder named Morvek is passed over", {"Morvek"}, {"lib/Morvek"}, {}, "Morvek"},
      {"a link counts by what it points to", {"elsewhere/program"}, {},
       {{"lib/Morvek", "../elsewhere/program"}}, "lib/Morvek"},
      {"a link to a folder or to nothing does not", {"zelvar-archivos"}, {"elsewhere"},
       {{"lib/Morvek", "../elsewhere"}, {"lib/zelvar-archivos", "../missing"}},
       "zelvar-archivos"},
      {"none", {}, {"lib/zelvar-archivos"}, {}, std::nullopt},
  };
  for (const SearchCase& test : cases) {
    SCOPED_TRACE(test.name);
    morvek::testing::TempFolder temp;
    const auto top = temp / "top";
    // The library is copied into top/lib, so the search starts from the copy's own location, not
    // from where the build put it.
    copy_program(ZELVAR_SHELL_LIBRARY, top / "lib" / "zelvar_shell.so");
    for (const auto& program : test.programs) copy_program(FAKE_MAIN_PROGRAM, top / program);
    for (const auto& folder : test.folders) std::filesystem::create_directories(top / folder);
    for (const auto& [link, target] : test.links) {
      std::filesystem::create_symlink(target, top / link);
    }
    LoadedLibrary library(top / "lib" / "zelvar_shell.so");
    const auto root = library.root(kMenuRoots[1].id);
    // The expected location is the link's own path, not its target, since the library path is kept
    // with links unresolved. For "a link counts by what it points to", the expected value is
    // top/lib/Morvek followed by ",0".
    const auto expected =
        test.found ? std::optional<std::string>((top / *test.found).string() + ",0")
                   : std::nullopt;
    EXPECT_EQ(icon(root.get()), expected);
    // Every leaf reports the same location as its root.
    for (auto& leaf : LoadedLibrary::children(root.get())) EXPECT_EQ(icon(leaf.get()), expected);
  }
}

TEST(ShellMenus, ALibraryOpenedByARelativePathStillFindsTheProgram) {
  morvek::testing::TempFolder temp;
  copy_program(ZELVAR_SHELL_LIBRARY, temp / "lib" / "zelvar_shell.so");
  copy_program(FAKE_MAIN_PROGRAM, temp / "lib" / "Morvek");
  const auto before = std::filesystem::current_path();
  std::filesystem::current_path(temp.path());
  // Opened by a relative name, dladdr reports that same relative name. The library joins it to the
  // folder that was current at load.
  LoadedLibrary library("lib/zelvar_shell.so");
  // The folder that was current at load no longer is.
  std::filesystem::current_path(before);
  // The working folder was restored before this call, so the icon path must come from what was
  // kept at load. canonical is needed because getcwd answers a path with links resolved.
  EXPECT_EQ(icon(library.root(kMenuRoots[0].id).get()),
            (std::filesystem::canonical(temp.path()) / "lib" / "Morvek").string() + ",0");
}

}  // namespace
}  // namespace shellext::testing
