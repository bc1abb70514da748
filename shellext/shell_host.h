// The tests' side of the extension's binary interface: they play the file manager, which
// loads the library with dlopen and calls its exports, and the shell items it passes.
#ifndef MORVEK_SHELLEXT_SHELL_HOST_H_
#define MORVEK_SHELLEXT_SHELL_HOST_H_

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "shellext/com.h"

namespace shellext::testing {

// Holds one reference to a COM interface and releases it at the end.
template <class T>
class Ref {
 public:
  Ref() = default;
  explicit Ref(T* held) : held_(held) {}
  Ref(Ref&& other) noexcept : held_(std::exchange(other.held_, nullptr)) {}
  Ref& operator=(Ref&& other) noexcept {
    reset();
    held_ = std::exchange(other.held_, nullptr);
    return *this;
  }
  ~Ref() { reset(); }

  T* get() const { return held_; }
  T* operator->() const { return held_; }
  explicit operator bool() const { return held_ != nullptr; }
  // The slot a method fills; whatever was held is released first.
  T** put() {
    reset();
    return &held_;
  }
  void** put_void() { return reinterpret_cast<void**>(put()); }
  void reset() {
    if (held_ != nullptr) std::exchange(held_, nullptr)->Release();
  }

 private:
  T* held_ = nullptr;
};

// The library opened as a file manager opens it; closed at the end.
class LoadedLibrary {
 public:
  explicit LoadedLibrary(const std::filesystem::path& path);
  ~LoadedLibrary();
  LoadedLibrary(const LoadedLibrary&) = delete;
  LoadedLibrary& operator=(const LoadedLibrary&) = delete;

  // Closes the library now.
  void close();

  HRESULT get_class_object(const CLSID* clsid, const IID* iid, void** object) const {
    return get_class_object_(clsid, iid, object);
  }
  HRESULT can_unload_now() const { return can_unload_now_(); }
  BOOL dll_main(HINSTANCE module, DWORD reason) const { return dll_main_(module, reason, nullptr); }

  // The command object of the root `clsid`, made as a file manager makes it: the class
  // factory's CreateInstance.
  Ref<IExplorerCommand> root(const CLSID& clsid) const;
  // Every command that `command`'s enumerator hands out, in order.
  static std::vector<Ref<IExplorerCommand>> children(IExplorerCommand* command);

 private:
  void* handle_ = nullptr;
  DllGetClassObjectFn get_class_object_ = nullptr;
  DllCanUnloadNowFn can_unload_now_ = nullptr;
  DllMainFn dll_main_ = nullptr;
};

// Text conversions for comparing what the library hands out.
std::string utf8(const char16_t* text);
std::u16string utf16(std::string_view text);

// A string in task memory, freed at the end.
std::string take_string(LPWSTR text);

// One selected item as the fake shell array gives it.
struct FakeSelection {
  enum Kind { kItem, kGetItemFails, kNullItem } kind = kItem;
  HRESULT name_result = S_OK;  // what GetDisplayName answers
  std::u16string path;         // the file-system path when it answers S_OK
};

// Counts what the fakes hand out, so a test can see that the library gives back every
// reference and frees every string.
class Ledger {
 public:
  void item_created() { ++items_alive_; }
  void item_destroyed() { --items_alive_; }
  long items_alive() const { return items_alive_; }

  void string_handed_out(void* text);
  std::size_t strings_handed_out() const;
  // How many of the strings handed out are still allocated. Only an AddressSanitizer
  // build can tell (kCanTellFreed).
  std::size_t strings_not_freed() const;
#if defined(__SANITIZE_ADDRESS__)
  static constexpr bool kCanTellFreed = true;
#else
  static constexpr bool kCanTellFreed = false;
#endif

 private:
  std::atomic<long> items_alive_{0};
  mutable std::mutex mutex_;
  std::vector<void*> strings_;
};

// IShellItemArray over a list of selections. Created by the test on its stack with one
// reference the test keeps; each GetItemAt makes a new counted item.
class FakeItemArray final : public IShellItemArray {
 public:
  FakeItemArray(std::vector<FakeSelection> selection, Ledger& ledger,
                std::optional<HRESULT> count_failure = std::nullopt)
      : selection_(std::move(selection)), ledger_(ledger), count_failure_(count_failure) {}
  ~FakeItemArray() = default;

  ULONG references() const { return references_.load(); }

  HRESULT QueryInterface(REFIID riid, void** object) override;
  ULONG AddRef() override { return ++references_; }
  ULONG Release() override { return --references_; }
  HRESULT BindToHandler(IBindCtx*, REFGUID, REFIID, void**) override { return E_NOTIMPL; }
  HRESULT GetPropertyStore(GETPROPERTYSTOREFLAGS, REFIID, void**) override { return E_NOTIMPL; }
  HRESULT GetPropertyDescriptionList(REFPROPERTYKEY, REFIID, void**) override {
    return E_NOTIMPL;
  }
  HRESULT GetAttributes(SIATTRIBFLAGS, SFGAOF, SFGAOF*) override { return E_NOTIMPL; }
  HRESULT GetCount(DWORD* count) override;
  HRESULT GetItemAt(DWORD index, IShellItem** item) override;
  HRESULT EnumItems(IEnumShellItems**) override { return E_NOTIMPL; }

 private:
  std::vector<FakeSelection> selection_;
  Ledger& ledger_;
  std::optional<HRESULT> count_failure_;
  std::atomic<ULONG> references_{1};
};

// What the fake main program recorded about one start.
struct ProgramRecord {
  std::vector<std::string> args;  // program path first
  std::string folder;
  std::string marker;  // the value of FAKE_MAIN_MARKER, "(unset)" without it
  std::vector<int> descriptors;
  int pid = 0;
};

// The records in `folder`, waiting up to `patience` for at least `count` of them.
std::vector<ProgramRecord> wait_for_records(const std::filesystem::path& folder,
                                            std::size_t count,
                                            std::chrono::milliseconds patience);

// Copies `from` to `to` with its permissions, creating folders.
void copy_program(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace shellext::testing

#endif  // MORVEK_SHELLEXT_SHELL_HOST_H_
