// The binary interface between the menu extension and the file manager that loads it: the
// COM vocabulary the extension speaks, written for this project (no system header of
// Windows exists here). Interfaces are abstract structs whose virtual methods come in the
// order Windows publishes them, so each vtable has the Windows layout: QueryInterface,
// AddRef and Release first, then the interface's own methods. Identifiers are the
// published ones. Wide strings are UTF-16 as on Windows.
//
// Shared by the library and by every program that loads it (the tests play the file
// manager). Header-only: nothing here needs the library's code.
#ifndef MORVEK_SHELLEXT_COM_H_
#define MORVEK_SHELLEXT_COM_H_

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "shellext/guid.h"

namespace shellext {

using HRESULT = std::int32_t;
using ULONG = std::uint32_t;
using DWORD = std::uint32_t;
using BOOL = std::int32_t;
using WCHAR = char16_t;
using LPWSTR = WCHAR*;
using LPCWSTR = const WCHAR*;
using GUID = Guid;
using IID = Guid;
using CLSID = Guid;
// Identifiers are passed by address, as the C form of the Windows headers does; a caller
// may pass NULL, which the extension answers with E_POINTER.
using REFGUID = const GUID*;
using REFIID = const IID*;
using REFCLSID = const CLSID*;
using HINSTANCE = void*;

inline constexpr BOOL kTrue = 1;
inline constexpr BOOL kFalse = 0;
inline constexpr DWORD DLL_PROCESS_DETACH = 0;
inline constexpr DWORD DLL_PROCESS_ATTACH = 1;

constexpr HRESULT hresult(std::uint32_t bits) { return static_cast<HRESULT>(bits); }
inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT S_FALSE = 1;
inline constexpr HRESULT E_NOTIMPL = hresult(0x80004001);
inline constexpr HRESULT E_NOINTERFACE = hresult(0x80004002);
inline constexpr HRESULT E_POINTER = hresult(0x80004003);
inline constexpr HRESULT E_FAIL = hresult(0x80004005);
inline constexpr HRESULT E_OUTOFMEMORY = hresult(0x8007000E);
inline constexpr HRESULT E_INVALIDARG = hresult(0x80070057);
inline constexpr HRESULT CLASS_E_NOAGGREGATION = hresult(0x80040110);
inline constexpr HRESULT CLASS_E_CLASSNOTAVAILABLE = hresult(0x80040111);

constexpr bool succeeded(HRESULT hr) { return hr >= 0; }

// Published interface identifiers.
inline constexpr IID IID_IUnknown = {
    0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr IID IID_IClassFactory = {
    0x00000001, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr IID IID_IMarshal = {
    0x00000003, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr IID IID_IBindCtx = {
    0x0000000E, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr IID IID_IWeakReference = {
    0x00000037, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr IID IID_IWeakReferenceSource = {
    0x00000038, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr IID IID_IAgileObject = {
    0x94EA2B94, 0xE9CC, 0x49E0, {0xC0, 0xFF, 0xEE, 0x64, 0xCA, 0x8F, 0x5B, 0x90}};
inline constexpr IID IID_IInspectable = {
    0xAF86E2E0, 0xB12D, 0x4C6A, {0x9C, 0x5A, 0xD7, 0xAA, 0x65, 0x10, 0x1E, 0x90}};
inline constexpr IID IID_IExplorerCommand = {
    0xA08CE4D0, 0xFA25, 0x44AB, {0xB5, 0x7C, 0xC7, 0xB1, 0xC3, 0x23, 0xE0, 0xB9}};
inline constexpr IID IID_IEnumExplorerCommand = {
    0xA88826F8, 0x186F, 0x4987, {0xAA, 0xDE, 0xEA, 0x0C, 0xEF, 0x8F, 0xBF, 0xE8}};
inline constexpr IID IID_IShellItem = {
    0x43826D1E, 0xE718, 0x42EE, {0xBC, 0x55, 0xA1, 0xE2, 0x61, 0xC3, 0x7B, 0xFE}};
inline constexpr IID IID_IShellItemArray = {
    0xB63EA76D, 0x1F85, 0x456F, {0xA1, 0x9C, 0x48, 0x15, 0x9E, 0xFA, 0x85, 0x8B}};

// Task memory: what one side allocates and the other frees. Both sides share the C
// library's heap here.
inline void* CoTaskMemAlloc(std::size_t size) { return std::malloc(size); }
inline void CoTaskMemFree(void* memory) { std::free(memory); }

// A copy of the NUL-terminated `source` in task memory; the receiver frees it with
// CoTaskMemFree.
inline HRESULT SHStrDupW(LPCWSTR source, LPWSTR* copy) {
  if (copy == nullptr) return E_INVALIDARG;
  *copy = nullptr;
  if (source == nullptr) return E_INVALIDARG;
  std::size_t length = 0;
  while (source[length] != u'\0') ++length;
  void* memory = CoTaskMemAlloc((length + 1) * sizeof(WCHAR));
  if (memory == nullptr) return E_OUTOFMEMORY;
  std::memcpy(memory, source, (length + 1) * sizeof(WCHAR));
  *copy = static_cast<LPWSTR>(memory);
  return S_OK;
}

// The destructors are protected and not virtual: a COM object is destroyed by its own
// Release, never through an interface pointer, and no vtable slot is spent on them.
struct IUnknown {
  virtual HRESULT QueryInterface(REFIID riid, void** object) = 0;
  virtual ULONG AddRef() = 0;
  virtual ULONG Release() = 0;

 protected:
  ~IUnknown() = default;
};

// A Windows runtime string handle; the extension only ever hands out NULL.
using HSTRING = struct HSTRING__*;
enum TrustLevel : std::int32_t { BaseTrust = 0, PartialTrust = 1, FullTrust = 2 };

struct IInspectable : IUnknown {
  virtual HRESULT GetIids(ULONG* count, IID** iids) = 0;
  virtual HRESULT GetRuntimeClassName(HSTRING* name) = 0;
  virtual HRESULT GetTrustLevel(TrustLevel* level) = 0;

 protected:
  ~IInspectable() = default;
};

// Same layout as IUnknown: asking for it only tells that the object is agile.
struct IAgileObject : IUnknown {
 protected:
  ~IAgileObject() = default;
};

struct IClassFactory : IUnknown {
  virtual HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** object) = 0;
  virtual HRESULT LockServer(BOOL lock) = 0;

 protected:
  ~IClassFactory() = default;
};

struct IWeakReference : IUnknown {
  virtual HRESULT Resolve(REFIID riid, IInspectable** object) = 0;

 protected:
  ~IWeakReference() = default;
};

struct IWeakReferenceSource : IUnknown {
  virtual HRESULT GetWeakReference(IWeakReference** reference) = 0;

 protected:
  ~IWeakReferenceSource() = default;
};

// Interfaces that only pass through the extension: it never calls them.
struct IBindCtx;
struct IEnumShellItems;

struct PROPERTYKEY {
  GUID fmtid;
  DWORD pid;
};
using REFPROPERTYKEY = const PROPERTYKEY*;
using SFGAOF = ULONG;
using SICHINTF = DWORD;
enum GETPROPERTYSTOREFLAGS : std::int32_t { GPS_DEFAULT = 0 };
enum SIATTRIBFLAGS : std::int32_t { SIATTRIBFLAGS_AND = 1, SIATTRIBFLAGS_OR = 2 };
enum SIGDN : std::int32_t {
  SIGDN_NORMALDISPLAY = 0,
  SIGDN_FILESYSPATH = hresult(0x80058000),
};

struct IShellItem : IUnknown {
  virtual HRESULT BindToHandler(IBindCtx* context, REFGUID handler, REFIID riid,
                                void** object) = 0;
  virtual HRESULT GetParent(IShellItem** parent) = 0;
  virtual HRESULT GetDisplayName(SIGDN form, LPWSTR* name) = 0;
  virtual HRESULT GetAttributes(SFGAOF mask, SFGAOF* attributes) = 0;
  virtual HRESULT Compare(IShellItem* other, SICHINTF hint, int* order) = 0;

 protected:
  ~IShellItem() = default;
};

struct IShellItemArray : IUnknown {
  virtual HRESULT BindToHandler(IBindCtx* context, REFGUID handler, REFIID riid,
                                void** object) = 0;
  virtual HRESULT GetPropertyStore(GETPROPERTYSTOREFLAGS flags, REFIID riid, void** store) = 0;
  virtual HRESULT GetPropertyDescriptionList(REFPROPERTYKEY type, REFIID riid,
                                             void** list) = 0;
  virtual HRESULT GetAttributes(SIATTRIBFLAGS how, SFGAOF mask, SFGAOF* attributes) = 0;
  virtual HRESULT GetCount(DWORD* count) = 0;
  virtual HRESULT GetItemAt(DWORD index, IShellItem** item) = 0;
  virtual HRESULT EnumItems(IEnumShellItems** items) = 0;

 protected:
  ~IShellItemArray() = default;
};

using EXPCMDSTATE = DWORD;
inline constexpr EXPCMDSTATE ECS_ENABLED = 0;
using EXPCMDFLAGS = DWORD;
inline constexpr EXPCMDFLAGS ECF_DEFAULT = 0;
inline constexpr EXPCMDFLAGS ECF_HASSUBCOMMANDS = 1;

struct IEnumExplorerCommand;

struct IExplorerCommand : IUnknown {
  virtual HRESULT GetTitle(IShellItemArray* items, LPWSTR* name) = 0;
  virtual HRESULT GetIcon(IShellItemArray* items, LPWSTR* icon) = 0;
  virtual HRESULT GetToolTip(IShellItemArray* items, LPWSTR* tip) = 0;
  virtual HRESULT GetCanonicalName(GUID* name) = 0;
  virtual HRESULT GetState(IShellItemArray* items, BOOL ok_to_be_slow, EXPCMDSTATE* state) = 0;
  virtual HRESULT Invoke(IShellItemArray* items, IBindCtx* context) = 0;
  virtual HRESULT GetFlags(EXPCMDFLAGS* flags) = 0;
  virtual HRESULT EnumSubCommands(IEnumExplorerCommand** commands) = 0;

 protected:
  ~IExplorerCommand() = default;
};

struct IEnumExplorerCommand : IUnknown {
  virtual HRESULT Next(ULONG count, IExplorerCommand** commands, ULONG* fetched) = 0;
  virtual HRESULT Skip(ULONG count) = 0;
  virtual HRESULT Reset() = 0;
  virtual HRESULT Clone(IEnumExplorerCommand** copy) = 0;

 protected:
  ~IEnumExplorerCommand() = default;
};

// The library's three exports, as a loader finds them by name.
using DllGetClassObjectFn = HRESULT (*)(REFCLSID rclsid, REFIID riid, void** object);
using DllCanUnloadNowFn = HRESULT (*)();
using DllMainFn = BOOL (*)(HINSTANCE module, DWORD reason, void* reserved);

}  // namespace shellext

#endif  // MORVEK_SHELLEXT_COM_H_
