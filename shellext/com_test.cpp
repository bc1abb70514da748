// The library's COM objects as a file manager meets them: exports, the class factory,
// the enumerator, interface queries, weak references and the live-object count that
// decides when the library may be unloaded.
#include <dlfcn.h>

#include <algorithm>
#include <functional>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "shellext/menu_table.h"
#include "shellext/shell_host.h"
#include "tests/support/run_tool.h"

namespace shellext::testing {
namespace {

// What an out pointer holds before a call, to see the call clear it.
int g_junk;
// A non-null sentinel for out pointers: a test that finds null afterwards knows the call cleared
// it even when failing.
void* const kJunk = &g_junk;

// The compress root's class identifier and the canonical names its enumerator must yield, in this
// order.
const CLSID kCompressRoot = menu_guid(0x5A, 0x01);
const GUID kZip = menu_guid(0x5A, 0x11);
const GUID k7z = menu_guid(0x5A, 0x12);
const GUID kOptions = menu_guid(0x5A, 0x13);

// A failed call is recorded by EXPECT_EQ but does not stop the case; whatever `name` holds is
// returned and compared.
GUID canonical_name(IExplorerCommand* command) {
  GUID name{};
  EXPECT_EQ(command->GetCanonicalName(&name), S_OK);
  return name;
}

// The canonical names of `count` commands handed out, each released.
std::vector<GUID> names(IExplorerCommand** commands, ULONG count) {
  // Each command handed out carries a reference. Releasing it here lets every case end with no
  // live object, as ComCases checks.
  std::vector<GUID> result;
  for (ULONG i = 0; i < count; ++i) {
    result.push_back(canonical_name(commands[i]));
    commands[i]->Release();
  }
  return result;
}

// The enumerator of a fresh root command; the Ref keeps it, while the root itself is released once
// this returns.
Ref<IEnumExplorerCommand> enumerator_of(const LoadedLibrary& library) {
  Ref<IEnumExplorerCommand> enumerator;
  EXPECT_EQ(library.root(kCompressRoot)->EnumSubCommands(enumerator.put()), S_OK);
  return enumerator;
}

TEST(ShellLibrary, ExportsTheThreeEntryPointsAndNothingElse) {
  // nm lists the dynamic symbols the library defines, one per line as address, kind and name.
  const auto nm = morvek::testing::run_tool({"nm", "-D", "--defined-only", ZELVAR_SHELL_LIBRARY});
  ASSERT_EQ(nm.exit_code, 0) << nm.output;
  std::set<std::string> exported;
  std::istringstream lines(nm.output);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string address, kind, name;
    fields >> address >> kind >> name;
    if (kind != "A") exported.insert(name);  // "A": the version node, not a symbol
  }
  // Compared as sets, so the order nm prints does not matter; any extra export fails the test.
  EXPECT_EQ(exported, (std::set<std::string>{"DllCanUnloadNow", "DllGetClassObject", "DllMain"}));
}

// One named case, run against the library that ComCases loads once for all of them.
struct ComCase {
  const char* name;
  std::function<void(const LoadedLibrary&)> run;
};

// Each case ends with every object released, so the library must then be free to go.
const ComCase kComCases[] = {
    {"Next 3 on a fresh enumerator gives the three leaves in order; again gives none",
     [](const LoadedLibrary& library) {
       auto enumerator = enumerator_of(library);
       IExplorerCommand* got[3] = {};
       // Seeded with a value the call must overwrite. Next returns S_OK only when all `count`
       // requested were delivered; at the end it gives S_FALSE with 0.
       ULONG fetched = 99;
       EXPECT_EQ(enumerator->Next(3, got, &fetched), S_OK);
       ASSERT_EQ(fetched, 3u);
       EXPECT_EQ(names(got, 3), (std::vector<GUID>{kZip, k7z, kOptions}));
       EXPECT_EQ(enumerator->Next(3, got, &fetched), S_FALSE);
       EXPECT_EQ(fetched, 0u);
     }},
    {"Next 5 gives the three there are and S_FALSE; fetched may be NULL",
     [](const LoadedLibrary& library) {
       auto enumerator = enumerator_of(library);
       IExplorerCommand* got[5] = {};
       ULONG fetched = 0;
       // Asking for 5 of 3 gives S_FALSE and fetched 3, and leaves got[3] null.
       EXPECT_EQ(enumerator->Next(5, got, &fetched), S_FALSE);
       ASSERT_EQ(fetched, 3u);
       EXPECT_EQ(got[3], nullptr);
       names(got, 3);
       EXPECT_EQ(enumerator->Reset(), S_OK);
       // After Reset a single Next works with fetched NULL. A count of 0 needs no array, while 1
       // with a NULL array is refused.
       EXPECT_EQ(enumerator->Next(1, got, nullptr), S_OK);
       EXPECT_EQ(names(got, 1), std::vector<GUID>{kZip});
       EXPECT_EQ(enumerator->Next(0, nullptr, nullptr), S_OK);
       EXPECT_EQ(enumerator->Next(1, nullptr, nullptr), E_POINTER);
     }},
    {"Skip 10 goes to the end with S_OK; Reset starts again",
     [](const LoadedLibrary& library) {
       auto enumerator = enumerator_of(library);
       IExplorerCommand* got[1] = {};
       ULONG fetched = 0;
       // Skip past the end still answers S_OK and leaves the position at the end, so the following
       // Next finds nothing.
       EXPECT_EQ(enumerator->Skip(10), S_OK);
       EXPECT_EQ(enumerator->Next(1, got, &fetched), S_FALSE);
       EXPECT_EQ(fetched, 0u);
       EXPECT_EQ(enumerator->Reset(), S_OK);
       EXPECT_EQ(enumerator->Next(1, got, &fetched), S_OK);
       EXPECT_EQ(names(got, fetched), std::vector<GUID>{kZip});
       // After Reset and one Next, Skip 1 passes k7z, so the next Next yields kOptions.
       EXPECT_EQ(enumerator->Skip(1), S_OK);
       EXPECT_EQ(enumerator->Next(1, got, &fetched), S_OK);
       EXPECT_EQ(names(got, fetched), std::vector<GUID>{kOptions});
     }},
    {"A clone made after Next 1 goes on from there without moving its source",
     [](const LoadedLibrary& library) {
       auto enumerator = enumerator_of(library);
       IExplorerCommand* got[3] = {};
       ULONG fetched = 0;
       ASSERT_EQ(enumerator->Next(1, got, &fetched), S_OK);
       names(got, fetched);
       Ref<IEnumExplorerCommand> clone;
       // Clone and source keep separate positions: each still yields k7z then kOptions.
       ASSERT_EQ(enumerator->Clone(clone.put()), S_OK);
       EXPECT_EQ(clone->Next(3, got, &fetched), S_FALSE);
       EXPECT_EQ(names(got, fetched), (std::vector<GUID>{k7z, kOptions}));
       EXPECT_EQ(enumerator->Next(3, got, &fetched), S_FALSE);
       EXPECT_EQ(names(got, fetched), (std::vector<GUID>{k7z, kOptions}));
       EXPECT_EQ(enumerator->Clone(nullptr), E_POINTER);
     }},
    {"DllGetClassObject serves a root as IUnknown and as IClassFactory",
     [](const LoadedLibrary& library) {
       // For every root: the class object obtained as IUnknown also answers IClassFactory, and a
       // command it creates names itself with the root's class identifier.
       for (const MenuEntry& root : kMenuRoots) {
         Ref<IUnknown> unknown;
         EXPECT_EQ(library.get_class_object(&root.id, &IID_IUnknown, unknown.put_void()), S_OK);
         Ref<IClassFactory> factory;
         EXPECT_EQ(unknown->QueryInterface(&IID_IClassFactory, factory.put_void()), S_OK);
         Ref<IClassFactory> direct;
         EXPECT_EQ(library.get_class_object(&root.id, &IID_IClassFactory, direct.put_void()),
                   S_OK);
         Ref<IExplorerCommand> command;
         ASSERT_EQ(direct->CreateInstance(nullptr, &IID_IExplorerCommand, command.put_void()),
                   S_OK);
         EXPECT_EQ(canonical_name(command.get()), root.id);
       }
     }},
    {"DllGetClassObject for IExplorerCommand: E_NOINTERFACE and nothing left alive",
     [](const LoadedLibrary& library) {
       // The class object does not implement IExplorerCommand. The request fails with the out
       // pointer cleared, and no object stays alive.
       void* object = kJunk;
       EXPECT_EQ(library.get_class_object(&kCompressRoot, &IID_IExplorerCommand, &object),
                 E_NOINTERFACE);
       EXPECT_EQ(object, nullptr);
       EXPECT_EQ(library.can_unload_now(), S_OK);
     }},
    {"A class identifier off by its last byte is not served",
     [](const LoadedLibrary& library) {
       for (const MenuEntry& root : kMenuRoots) {
         // Flipping one bit of the last byte yields an identifier that must not match any root.
         CLSID near = root.id;
         near.data4[7] ^= 0x01;
         void* object = kJunk;
         EXPECT_EQ(library.get_class_object(&near, &IID_IClassFactory, &object),
                   CLASS_E_CLASSNOTAVAILABLE);
         EXPECT_EQ(object, nullptr);
       }
       // A leaf's canonical name is not a class identifier the library serves.
       const CLSID leaf = kZip;
       void* object = nullptr;
       EXPECT_EQ(library.get_class_object(&leaf, &IID_IUnknown, &object),
                 CLASS_E_CLASSNOTAVAILABLE);
     }},
    {"NULL pointers give E_POINTER",
     [](const LoadedLibrary& library) {
       // Each NULL argument in turn: the identifier, the interface, then the out pointer.
       void* object = kJunk;
       EXPECT_EQ(library.get_class_object(nullptr, &IID_IUnknown, &object), E_POINTER);
       EXPECT_EQ(object, nullptr);
       EXPECT_EQ(library.get_class_object(&kCompressRoot, nullptr, &object), E_POINTER);
       EXPECT_EQ(library.get_class_object(&kCompressRoot, &IID_IUnknown, nullptr), E_POINTER);
       Ref<IClassFactory> factory;
       ASSERT_EQ(library.get_class_object(&kCompressRoot, &IID_IClassFactory, factory.put_void()),
                 S_OK);
       EXPECT_EQ(factory->CreateInstance(nullptr, &IID_IExplorerCommand, nullptr), E_POINTER);
       EXPECT_EQ(factory->CreateInstance(nullptr, nullptr, &object), E_POINTER);
       EXPECT_EQ(factory->QueryInterface(nullptr, &object), E_POINTER);
       EXPECT_EQ(factory->QueryInterface(&IID_IUnknown, nullptr), E_POINTER);
       auto command = library.root(kCompressRoot);
       // Every getter and query with a NULL out pointer answers E_POINTER rather than writing
       // through it.
       EXPECT_EQ(command->GetTitle(nullptr, nullptr), E_POINTER);
       EXPECT_EQ(command->GetIcon(nullptr, nullptr), E_POINTER);
       EXPECT_EQ(command->GetCanonicalName(nullptr), E_POINTER);
       EXPECT_EQ(command->GetState(nullptr, kFalse, nullptr), E_POINTER);
       EXPECT_EQ(command->GetFlags(nullptr), E_POINTER);
       EXPECT_EQ(command->EnumSubCommands(nullptr), E_POINTER);
       Ref<IInspectable> inspectable;
       ASSERT_EQ(command->QueryInterface(&IID_IInspectable, inspectable.put_void()), S_OK);
       EXPECT_EQ(inspectable->GetIids(nullptr, nullptr), E_POINTER);
       EXPECT_EQ(inspectable->GetRuntimeClassName(nullptr), E_POINTER);
       EXPECT_EQ(inspectable->GetTrustLevel(nullptr), E_POINTER);
     }},
    {"Aggregation is refused",
     [](const LoadedLibrary& library) {
       Ref<IClassFactory> factory;
       ASSERT_EQ(library.get_class_object(&kCompressRoot, &IID_IClassFactory, factory.put_void()),
                 S_OK);
       void* object = kJunk;
       // The factory itself serves only as some non-null outer object; any outer is refused and
       // the out pointer cleared.
       EXPECT_EQ(factory->CreateInstance(factory.get(), &IID_IUnknown, &object),
                 CLASS_E_NOAGGREGATION);
       EXPECT_EQ(object, nullptr);
     }},
    {"LockServer does not keep the library loaded",
     [](const LoadedLibrary& library) {
       {
         Ref<IClassFactory> factory;
         ASSERT_EQ(
             library.get_class_object(&kCompressRoot, &IID_IClassFactory, factory.put_void()),
             S_OK);
         // The lock succeeds, yet once the factory is released the library may unload, so the lock
         // holds nothing.
         EXPECT_EQ(factory->LockServer(kTrue), S_OK);
       }
       EXPECT_EQ(library.can_unload_now(), S_OK);
     }},
    {"Every interface of an object gives one identity; each class answers only its own",
     [](const LoadedLibrary& library) {
       auto command = library.root(kCompressRoot);
       Ref<IUnknown> identity;
       ASSERT_EQ(command->QueryInterface(&IID_IUnknown, identity.put_void()), S_OK);
       // IUnknown, IInspectable and IAgileObject all give the same pointer, the object's identity.
       for (const IID* iid : {&IID_IUnknown, &IID_IInspectable, &IID_IAgileObject}) {
         Ref<IUnknown> same;
         ASSERT_EQ(command->QueryInterface(iid, same.put_void()), S_OK);
         EXPECT_EQ(same.get(), identity.get());
       }
       Ref<IExplorerCommand> own;
       // From the identity the own interface comes back as the very pointer `command` holds.
       ASSERT_EQ(identity->QueryInterface(&IID_IExplorerCommand, own.put_void()), S_OK);
       EXPECT_EQ(own.get(), command.get());
       Ref<IWeakReferenceSource> source;
       ASSERT_EQ(command->QueryInterface(&IID_IWeakReferenceSource, source.put_void()), S_OK);
       Ref<IUnknown> back;
       // The weak-reference source forwards QueryInterface to its object, so it leads back to the
       // same identity.
       ASSERT_EQ(source->QueryInterface(&IID_IUnknown, back.put_void()), S_OK);
       EXPECT_EQ(back.get(), identity.get());

       Ref<IInspectable> inspectable;
       ASSERT_EQ(command->QueryInterface(&IID_IInspectable, inspectable.put_void()), S_OK);
       // Outputs seeded with non-default values so the checks below prove each call wrote them.
       ULONG count = 7;
       IID* iids = &const_cast<IID&>(IID_IUnknown);
       HSTRING name = reinterpret_cast<HSTRING>(&count);
       TrustLevel level = FullTrust;
       EXPECT_EQ(inspectable->GetIids(&count, &iids), S_OK);
       EXPECT_EQ(inspectable->GetRuntimeClassName(&name), S_OK);
       EXPECT_EQ(inspectable->GetTrustLevel(&level), S_OK);
       EXPECT_EQ(count, 0u);
       EXPECT_EQ(iids, nullptr);
       EXPECT_EQ(name, nullptr);
       EXPECT_EQ(level, BaseTrust);

       Ref<IClassFactory> factory;
       ASSERT_EQ(library.get_class_object(&kCompressRoot, &IID_IClassFactory, factory.put_void()),
                 S_OK);
       Ref<IEnumExplorerCommand> enumerator;
       ASSERT_EQ(command->EnumSubCommands(enumerator.put()), S_OK);
       struct Refused {
         IUnknown* object;
         const IID* iid;
       };
       // Interfaces each object must refuse, IMarshal among them, each with its out pointer
       // cleared.
       for (const Refused& refused : {
                Refused{command.get(), &IID_IClassFactory},
                Refused{command.get(), &IID_IEnumExplorerCommand},
                Refused{command.get(), &IID_IMarshal},
                Refused{command.get(), &IID_IShellItem},
                Refused{factory.get(), &IID_IExplorerCommand},
                Refused{factory.get(), &IID_IEnumExplorerCommand},
                Refused{enumerator.get(), &IID_IExplorerCommand},
                Refused{enumerator.get(), &IID_IClassFactory},
            }) {
         void* object = kJunk;
         EXPECT_EQ(refused.object->QueryInterface(refused.iid, &object), E_NOINTERFACE);
         EXPECT_EQ(object, nullptr);
       }
     }},
    {"A weak reference resolves while its object lives and gives no object after",
     [](const LoadedLibrary& library) {
       auto command = library.root(kCompressRoot);
       Ref<IWeakReference> weak;
       {
         Ref<IWeakReferenceSource> source;
         ASSERT_EQ(command->QueryInterface(&IID_IWeakReferenceSource, source.put_void()), S_OK);
         Ref<IWeakReferenceSource> again;
         // A second request returns the same source, whose block is installed only once.
         ASSERT_EQ(command->QueryInterface(&IID_IWeakReferenceSource, again.put_void()), S_OK);
         EXPECT_EQ(again.get(), source.get());
         // The source goes out of scope here; the weak reference stays and does not hold the
         // object.
         ASSERT_EQ(source->GetWeakReference(weak.put()), S_OK);
       }
       {
         Ref<IInspectable> resolved;
         // While the object lives, Resolve yields it through the asked interface; an interface the
         // object lacks gives E_NOINTERFACE and null.
         ASSERT_EQ(weak->Resolve(&IID_IExplorerCommand, resolved.put()), S_OK);
         EXPECT_EQ(static_cast<void*>(resolved.get()), static_cast<void*>(command.get()));
         Ref<IInspectable> refused;
         EXPECT_EQ(weak->Resolve(&IID_IClassFactory, refused.put()), E_NOINTERFACE);
         EXPECT_EQ(refused.get(), nullptr);
       }
       // The last strong reference goes, so the object is destroyed while its block stays.
       command.reset();
       // The weak reference outlives its object and keeps the library busy.
       EXPECT_EQ(library.can_unload_now(), S_FALSE);
       // Seeded with a non-null value: Resolve on a dead object must still clear it and answer
       // S_OK.
       IInspectable* gone = reinterpret_cast<IInspectable*>(&weak);
       EXPECT_EQ(weak->Resolve(&IID_IExplorerCommand, &gone), S_OK);
       EXPECT_EQ(gone, nullptr);
     }},
};

TEST(ShellLibrary, ComCases) {
  LoadedLibrary library(ZELVAR_SHELL_LIBRARY);
  for (const ComCase& test : kComCases) {
    // Names the case in any failure message; the check after each run asserts that the case left
    // no live object.
    SCOPED_TRACE(test.name);
    test.run(library);
    EXPECT_EQ(library.can_unload_now(), S_OK);
  }
}

TEST(ShellLibrary, StaysLoadedWhileAnyObjectLivesAndStartsAfreshWhenReloaded) {
  LoadedLibrary library(ZELVAR_SHELL_LIBRARY);
  // DLL_PROCESS_ATTACH returns kTrue and leaves no object counted as live.
  EXPECT_EQ(library.dll_main(nullptr, DLL_PROCESS_ATTACH), kTrue);
  EXPECT_EQ(library.can_unload_now(), S_OK);

  Ref<IClassFactory> factory;
  ASSERT_EQ(library.get_class_object(&kCompressRoot, &IID_IClassFactory, factory.put_void()),
            S_OK);
  Ref<IExplorerCommand> command;
  ASSERT_EQ(factory->CreateInstance(nullptr, &IID_IExplorerCommand, command.put_void()), S_OK);
  Ref<IEnumExplorerCommand> enumerator;
  ASSERT_EQ(command->EnumSubCommands(enumerator.put()), S_OK);
  IExplorerCommand* first = nullptr;
  ASSERT_EQ(enumerator->Next(1, &first, nullptr), S_OK);
  // child takes over the reference Next handed out, as the final S_OK check requires.
  Ref<IExplorerCommand> child(first);
  Ref<IEnumExplorerCommand> clone;
  ASSERT_EQ(enumerator->Clone(clone.put()), S_OK);
  Ref<IWeakReference> weak;
  {
    Ref<IWeakReferenceSource> source;
    ASSERT_EQ(child->QueryInterface(&IID_IWeakReferenceSource, source.put_void()), S_OK);
    ASSERT_EQ(source->GetWeakReference(weak.put()), S_OK);
  }

  // Released one by one, in an order where each release leaves one kind of object alone.
  EXPECT_EQ(library.can_unload_now(), S_FALSE);
  factory.reset();
  EXPECT_EQ(library.can_unload_now(), S_FALSE) << "command, enumerators, child, weak";
  // Command and first enumerator go together, leaving the clone, which holds its own state.
  command.reset();
  enumerator.reset();
  EXPECT_EQ(library.can_unload_now(), S_FALSE) << "clone, child, weak";
  clone.reset();
  EXPECT_EQ(library.can_unload_now(), S_FALSE) << "child, weak";
  child.reset();
  // Only the weak reference is left, and its block alone still counts as live.
  EXPECT_EQ(library.can_unload_now(), S_FALSE) << "weak reference";
  weak.reset();
  EXPECT_EQ(library.can_unload_now(), S_OK);

  // RTLD_NOLOAD returns null for a library not mapped, so this proves the final close unmapped it.
  library.close();
  EXPECT_EQ(dlopen(ZELVAR_SHELL_LIBRARY, RTLD_NOW | RTLD_NOLOAD), nullptr)
      << "the library stays mapped after its last dlclose";

  // A reload starts with no live objects, and one root alone is enough to block unloading.
  LoadedLibrary again(ZELVAR_SHELL_LIBRARY);
  EXPECT_EQ(again.can_unload_now(), S_OK);
  auto root = again.root(kCompressRoot);
  EXPECT_EQ(again.can_unload_now(), S_FALSE);
  root.reset();
  EXPECT_EQ(again.can_unload_now(), S_OK);
}

TEST(ShellLibrary, ConcurrentCallersLeaveTheCountsRightAndOneWeakSource) {
  LoadedLibrary library(ZELVAR_SHELL_LIBRARY);
  constexpr int kThreads = 8;
  constexpr int kRounds = 2000;
  for (int trial = 0; trial < 20; ++trial) {
    // A fresh command each trial, so every trial races the first request for its weak-reference
    // source.
    auto command = library.root(kCompressRoot);
    std::atomic<int> ready{0};
    std::vector<IWeakReferenceSource*> sources(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        // A spin barrier: each thread waits until all have arrived, so the requests start
        // together.
        ready.fetch_add(1);
        while (ready.load() < kThreads) {
        }
        // The first request for the weak-reference source, from every thread at once.
        command->QueryInterface(&IID_IWeakReferenceSource,
                                reinterpret_cast<void**>(&sources[t]));
        // AddRef, a query and two Releases per round race with the block's installation, which
        // moves the count mid-flight.
        for (int i = 0; i < kRounds; ++i) {
          command->AddRef();
          IUnknown* unknown = nullptr;
          command->QueryInterface(&IID_IUnknown, reinterpret_cast<void**>(&unknown));
          unknown->Release();
          command->Release();
        }
      });
    }
    for (auto& thread : threads) thread.join();
    ASSERT_NE(sources[0], nullptr);
    // Every thread got the same source, so exactly one block won the race.
    for (IWeakReferenceSource* source : sources) EXPECT_EQ(source, sources[0]);
    // One reference held by the test, one by each thread's source.
    EXPECT_EQ(command->AddRef(), static_cast<ULONG>(kThreads + 2));
    EXPECT_EQ(command->Release(), static_cast<ULONG>(kThreads + 1));
    // Each source held one reference to the object; once they are released, only the test's
    // remains, so AddRef answers 2.
    for (IWeakReferenceSource* source : sources) source->Release();
    EXPECT_EQ(command->AddRef(), 2u);
    EXPECT_EQ(command->Release(), 1u);
    // This destroys the object, and with no weak reference left the block goes too.
    command.reset();
    // A second source made by a losing thread and kept would still count here.
    ASSERT_EQ(library.can_unload_now(), S_OK) << "trial " << trial;
  }
}

}  // namespace
}  // namespace shellext::testing
