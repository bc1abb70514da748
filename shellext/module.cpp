#include "shellext/module.h"

#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "shellext/class_factory.h"
#include "shellext/com.h"
#include "shellext/menu_table.h"

namespace shellext {
namespace {

std::atomic<std::uint64_t> g_live_objects{0};
std::atomic<HINSTANCE> g_module_handle{nullptr};
std::string g_module_path;
std::once_flag g_path_kept;

// The loader does not tell a library where it lives; dladdr on our own code does. The
// name is the one the library was opened by, so a relative one is joined to the folder
// that was current at load.
void keep_module_path() {
  std::call_once(g_path_kept, [] {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&keep_module_path), &info) == 0 ||
        info.dli_fname == nullptr || info.dli_fname[0] == '\0') {
      return;
    }
    std::string path = info.dli_fname;
    if (path.front() != '/') {
      char* folder = getcwd(nullptr, 0);
      if (folder == nullptr) return;
      path = std::string(folder) + "/" + path;
      free(folder);
    }
    g_module_path = std::move(path);
  });
}

// No loader calls DllMain here, so the path is kept when the library is loaded.
struct KeepPathAtLoad {
  KeepPathAtLoad() { keep_module_path(); }
} g_keep_path_at_load;

}  // namespace

void object_created() { g_live_objects.fetch_add(1, std::memory_order_relaxed); }
void object_destroyed() { g_live_objects.fetch_sub(1, std::memory_order_acq_rel); }
std::uint64_t live_objects() { return g_live_objects.load(std::memory_order_acquire); }
const std::string& module_path() { return g_module_path; }

}  // namespace shellext

using namespace shellext;

extern "C" __attribute__((visibility("default"))) HRESULT DllGetClassObject(REFCLSID rclsid,
                                                                            REFIID riid,
                                                                            void** object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  if (rclsid == nullptr || riid == nullptr) return E_POINTER;
  for (const MenuEntry& root : kMenuRoots) {
    if (root.id == *rclsid) return MenuClassFactory::create(root, *riid, object);
  }
  return CLASS_E_CLASSNOTAVAILABLE;
}

extern "C" __attribute__((visibility("default"))) HRESULT DllCanUnloadNow() {
  return live_objects() == 0 ? S_OK : S_FALSE;
}

extern "C" __attribute__((visibility("default"))) BOOL DllMain(HINSTANCE module, DWORD reason,
                                                               void* /*reserved*/) {
  if (reason == DLL_PROCESS_ATTACH) {
    g_module_handle.store(module);
    keep_module_path();
  }
  return kTrue;
}
