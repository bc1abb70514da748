/*
 * Plays the file manager's side for the tests. LoadedLibrary opens the extension with dlopen,
 * looks up its three exports and makes root commands through the class factory; children then
 * drains a command's enumerator one entry at a time. Strings the library hands out are converted
 * from UTF-16 to UTF-8 and freed, and the fake shell items report what they create and hand out to
 * a Ledger, so a test can count leaks. wait_for_records polls a folder until the fake main program
 * has written enough records.
 */
#include "shellext/shell_host.h"

#include <dirent.h>
#include <dlfcn.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "platform/path_text.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace shellext::testing {

LoadedLibrary::LoadedLibrary(const std::filesystem::path& path) {
  // With RTLD_NOW, unresolved symbols fail at open rather than at first call. RTLD_LOCAL keeps the
  // library's symbols out of the global namespace.
  handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) throw std::runtime_error(std::string("dlopen: ") + dlerror());
  get_class_object_ = reinterpret_cast<DllGetClassObjectFn>(dlsym(handle_, "DllGetClassObject"));
  can_unload_now_ = reinterpret_cast<DllCanUnloadNowFn>(dlsym(handle_, "DllCanUnloadNow"));
  dll_main_ = reinterpret_cast<DllMainFn>(dlsym(handle_, "DllMain"));
  // A constructor that throws gets no destructor call, so the handle is closed here before
  // throwing.
  if (!get_class_object_ || !can_unload_now_ || !dll_main_) {
    close();
    throw std::runtime_error("an export is missing");
  }
}

LoadedLibrary::~LoadedLibrary() { close(); }

void LoadedLibrary::close() {
  // exchange nulls the handle before dlclose, so a later close or the destructor does nothing.
  if (handle_ != nullptr) dlclose(std::exchange(handle_, nullptr));
}

Ref<IExplorerCommand> LoadedLibrary::root(const CLSID& clsid) const {
  Ref<IClassFactory> factory;
  Ref<IExplorerCommand> command;
  // Anything other than S_OK throws, S_FALSE included.
  if (get_class_object(&clsid, &IID_IClassFactory, factory.put_void()) != S_OK) {
    throw std::runtime_error("DllGetClassObject failed");
  }
  if (factory->CreateInstance(nullptr, &IID_IExplorerCommand, command.put_void()) != S_OK) {
    throw std::runtime_error("CreateInstance failed");
  }
  return command;
}

std::vector<Ref<IExplorerCommand>> LoadedLibrary::children(IExplorerCommand* command) {
  Ref<IEnumExplorerCommand> enumerator;
  if (command->EnumSubCommands(enumerator.put()) != S_OK) {
    throw std::runtime_error("EnumSubCommands failed");
  }
  std::vector<Ref<IExplorerCommand>> result;
  for (;;) {
    IExplorerCommand* next = nullptr;
    ULONG fetched = 0;
    const HRESULT hr = enumerator->Next(1, &next, &fetched);
    // A command is kept whenever one was fetched, even when Next's result ends the loop. The Ref
    // takes over the reference Next handed out.
    if (fetched == 1) result.emplace_back(next);
    if (hr != S_OK) break;
  }
  return result;
}

std::string utf8(const char16_t* text) {
  std::string out;
  for (; text != nullptr && *text != u'\0'; ++text) {
    char32_t c = *text;
    // A high surrogate followed by a low one becomes one code point: D83D DE00 gives 0x10000 +
    // (0x3D << 10) + 0x200 = 0x1F600. At the last unit, text[1] is the terminator, which fails the
    // low-surrogate test. A null pointer gives an empty string.
    if (c >= 0xD800 && c <= 0xDBFF && text[1] >= 0xDC00 && text[1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (*++text - 0xDC00);
    }
    morvek::platform::append_utf8(out, c);
  }
  return out;
}

std::u16string utf16(std::string_view text) {
  std::u16string out;
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    // The sequence length comes from the lead byte, and the mask keeps its payload bits: for "í"
    // (C3 AD), length 2 masks with 0x1F to give 3, then (3 << 6) | 0x2D = 0xED. Above 0xFFFF,
    // 0x1F600 splits into D83D and DE00.
    const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    char32_t c = length == 1 ? lead : lead & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) c = (c << 6) | (text[i + k] & 0x3F);
    i += length;
    if (c >= 0x10000) {
      out += static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
      out += static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      out += static_cast<char16_t>(c);
    }
  }
  return out;
}

std::string take_string(LPWSTR text) {
  std::string result = utf8(text);
  // The caller gives up the string here.
  CoTaskMemFree(text);
  return result;
}

void Ledger::string_handed_out(void* text) {
  std::lock_guard lock(mutex_);
  strings_.push_back(text);
}

std::size_t Ledger::strings_handed_out() const {
  std::lock_guard lock(mutex_);
  return strings_.size();
}

// Without AddressSanitizer this always answers zero. With it, an address counts as freed only
// while it stays poisoned in the quarantine.
std::size_t Ledger::strings_not_freed() const {
  std::lock_guard lock(mutex_);
  std::size_t live = 0;
#if defined(__SANITIZE_ADDRESS__)
  // Freed memory stays poisoned while it sits in the sanitizer's quarantine.
  for (void* text : strings_) live += __asan_address_is_poisoned(text) ? 0 : 1;
#endif
  return live;
}

namespace {

// Made on the heap with one reference for the caller; it deletes itself when the count reaches
// zero. The Ledger sees it made and destroyed.
class FakeItem final : public IShellItem {
 public:
  FakeItem(const FakeSelection& selection, Ledger& ledger)
      : selection_(selection), ledger_(ledger) {
    ledger_.item_created();
  }
  ~FakeItem() { ledger_.item_destroyed(); }

  HRESULT QueryInterface(REFIID riid, void** object) override {
    *object = nullptr;
    if (*riid != IID_IUnknown && *riid != IID_IShellItem) return E_NOINTERFACE;
    AddRef();
    *object = static_cast<IShellItem*>(this);
    return S_OK;
  }
  ULONG AddRef() override { return ++references_; }
  ULONG Release() override {
    const ULONG left = --references_;
    if (left == 0) delete this;
    return left;
  }
  HRESULT BindToHandler(IBindCtx*, REFGUID, REFIID, void**) override { return E_NOTIMPL; }
  HRESULT GetParent(IShellItem**) override { return E_NOTIMPL; }
  HRESULT GetDisplayName(SIGDN form, LPWSTR* name) override {
    *name = nullptr;
    if (form != SIGDN_FILESYSPATH) return E_INVALIDARG;
    // name_result lets a test make the name fail. Each string duplicated successfully is recorded
    // so the test can check the library frees it.
    if (selection_.name_result != S_OK) return selection_.name_result;
    const HRESULT hr = SHStrDupW(selection_.path.c_str(), name);
    if (hr == S_OK) ledger_.string_handed_out(*name);
    return hr;
  }
  HRESULT GetAttributes(SFGAOF, SFGAOF*) override { return E_NOTIMPL; }
  HRESULT Compare(IShellItem*, SICHINTF, int*) override { return E_NOTIMPL; }

 private:
  const FakeSelection selection_;
  Ledger& ledger_;
  std::atomic<ULONG> references_{1};
};

}  // namespace

HRESULT FakeItemArray::QueryInterface(REFIID riid, void** object) {
  *object = nullptr;
  if (*riid != IID_IUnknown && *riid != IID_IShellItemArray) return E_NOINTERFACE;
  AddRef();
  *object = static_cast<IShellItemArray*>(this);
  return S_OK;
}

HRESULT FakeItemArray::GetCount(DWORD* count) {
  if (count_failure_) return *count_failure_;
  *count = static_cast<DWORD>(selection_.size());
  return S_OK;
}

HRESULT FakeItemArray::GetItemAt(DWORD index, IShellItem** item) {
  *item = nullptr;
  // kNullItem answers S_OK with a null item. Each kItem call makes a new FakeItem, whose one
  // reference goes to the caller.
  if (index >= selection_.size()) return E_INVALIDARG;
  switch (selection_[index].kind) {
    case FakeSelection::kGetItemFails:
      return E_FAIL;
    case FakeSelection::kNullItem:
      return S_OK;
    case FakeSelection::kItem:
      *item = new FakeItem(selection_[index], ledger_);
      return S_OK;
  }
  return E_FAIL;
}

namespace {

// A record is a run of key=value fields, each ending in a NUL: "arg=/p\0fd=3\0" gives args {"/p"}
// and descriptors {3}. A field without its NUL or its '=' rejects the whole file. Unknown keys are
// skipped, and repeated arg or fd keys keep their order.
std::optional<ProgramRecord> read_record(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  const std::string bytes = buffer.str();
  ProgramRecord record;
  std::size_t start = 0;
  while (start < bytes.size()) {
    const std::size_t end = bytes.find('\0', start);
    if (end == std::string::npos) return std::nullopt;
    const std::string field = bytes.substr(start, end - start);
    start = end + 1;
    const std::size_t equals = field.find('=');
    if (equals == std::string::npos) return std::nullopt;
    const std::string key = field.substr(0, equals);
    const std::string value = field.substr(equals + 1);
    if (key == "arg") record.args.push_back(value);
    if (key == "folder") record.folder = value;
    if (key == "marker") record.marker = value;
    if (key == "fd") record.descriptors.push_back(std::stoi(value));
    if (key == "pid") record.pid = std::stoi(value);
  }
  return record;
}

}  // namespace

std::vector<ProgramRecord> wait_for_records(const std::filesystem::path& folder,
                                            std::size_t count,
                                            std::chrono::milliseconds patience) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  for (;;) {
    std::vector<ProgramRecord> records;
    std::error_code error;
    // The error_code form yields no entries for a missing folder instead of throwing, so polling
    // goes on until the deadline.
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
      // The program writes under a temporary name and renames when done.
      if (entry.path().extension() == ".tmp") continue;
      if (auto record = read_record(entry.path())) records.push_back(std::move(*record));
    }
    // At the deadline this may answer fewer records than asked for, and otherwise more once enough
    // exist.
    if (records.size() >= count || std::chrono::steady_clock::now() >= deadline) return records;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void copy_program(const std::filesystem::path& from, const std::filesystem::path& to) {
  // copy_file does not make folders, so the target's parents are created first.
  std::filesystem::create_directories(to.parent_path());
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
}

}  // namespace shellext::testing
