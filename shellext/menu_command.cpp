/*
 * Implements the menu command objects. Each one wraps a MenuEntry and answers the file manager's
 * title, icon, state and flag queries from it. A leaf with an argument turns the selection into
 * paths and starts the main program detached. An entry with children hands out new commands for
 * them through MenuCommandEnum, which takes over their references. Running out of memory is
 * returned as E_OUTOFMEMORY instead of escaping as an exception.
 */
#include "shellext/menu_command.h"

#include <memory>
#include <new>
#include <string>
#include <vector>

#include "shellext/command_enum.h"
#include "shellext/main_program.h"
#include "shellext/text.h"

namespace shellext {
namespace {

struct ReleaseItem {
  void operator()(IShellItem* item) const { item->Release(); }
};
struct FreeTaskMemory {
  void operator()(WCHAR* text) const { CoTaskMemFree(text); }
};

HRESULT duplicate(const std::u16string& text, LPWSTR* out) { return SHStrDupW(text.c_str(), out); }

// The usable file-system paths of `items`, in selection order: an item that cannot be
// had, has no file-system path, or whose path is empty or not valid UTF-16 is left out.
// Every item is released and every name freed, also when memory runs out on the way.
HRESULT collect_paths(IShellItemArray* items, std::vector<std::string>& paths) {
  DWORD count = 0;
  const HRESULT hr = items->GetCount(&count);
  if (!succeeded(hr)) return hr;
  for (DWORD index = 0; index < count; ++index) {
    IShellItem* item = nullptr;
    // A failed or null item is skipped rather than treated as an error, so one bad entry does not
    // lose the rest of the selection.
    if (!succeeded(items->GetItemAt(index, &item)) || item == nullptr) continue;
    const std::unique_ptr<IShellItem, ReleaseItem> held(item);
    LPWSTR name = nullptr;
    const HRESULT named = item->GetDisplayName(SIGDN_FILESYSPATH, &name);
    // Owned before the result is checked, so a name handed out together with a failure is still
    // freed.
    const std::unique_ptr<WCHAR, FreeTaskMemory> owned(name);
    if (!succeeded(named) || name == nullptr) continue;
    // Text that is not valid UTF-16, such as a lone surrogate, yields no path, and that item is
    // dropped.
    std::optional<std::string> path = to_utf8_strict(name);
    if (path && !path->empty()) paths.push_back(std::move(*path));
  }
  return S_OK;
}

}  // namespace

MenuCommand* MenuCommand::make(const MenuEntry& entry) {
  return new (std::nothrow) MenuCommand(entry);
}

HRESULT MenuCommand::GetTitle(IShellItemArray* /*items*/, LPWSTR* name) {
  if (name == nullptr) return E_POINTER;
  *name = nullptr;
  try {
    // The language is asked on every call, so a change of locale shows in the next title.
    return duplicate(to_utf16(ui_language_is_spanish() ? entry_.title_es : entry_.title_en),
                     name);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

HRESULT MenuCommand::GetIcon(IShellItemArray* /*items*/, LPWSTR* icon) {
  if (icon == nullptr) return E_POINTER;
  *icon = nullptr;
  try {
    const auto program = find_main_program();
    if (!program) return E_NOTIMPL;
    // The suffix selects icon index 0 of the program file that was found. With no program, there
    // is no icon.
    return duplicate(to_utf16(*program + ",0"), icon);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

HRESULT MenuCommand::GetToolTip(IShellItemArray* /*items*/, LPWSTR* tip) {
  if (tip != nullptr) *tip = nullptr;
  return E_NOTIMPL;
}

HRESULT MenuCommand::GetCanonicalName(GUID* name) {
  if (name == nullptr) return E_POINTER;
  *name = entry_.id;
  return S_OK;
}

HRESULT MenuCommand::GetState(IShellItemArray* /*items*/, BOOL /*ok_to_be_slow*/,
                              EXPCMDSTATE* state) {
  if (state == nullptr) return E_POINTER;
  *state = ECS_ENABLED;
  return S_OK;
}

HRESULT MenuCommand::Invoke(IShellItemArray* items, IBindCtx* /*context*/) {
  // An entry without an argument, such as a root, does nothing even for a null selection, which is
  // why this check comes before the pointer check.
  if (entry_.arg.empty()) return S_OK;
  if (items == nullptr) return E_POINTER;
  try {
    // The flag goes first so the paths are appended after it. A size of 1 afterwards means no
    // usable path was found, for example a selection of only virtual items, and nothing starts.
    std::vector<std::string> args{std::string(entry_.arg)};
    const HRESULT hr = collect_paths(items, args);
    if (!succeeded(hr)) return hr;
    if (args.size() == 1) return S_OK;
    // Looked up anew on each choice, so a program put in place after one choice is found by the
    // next.
    const auto program = find_main_program();
    // A program that cannot be started is not the file manager's concern.
    if (program) start_detached(*program, args);
    return S_OK;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

HRESULT MenuCommand::GetFlags(EXPCMDFLAGS* flags) {
  if (flags == nullptr) return E_POINTER;
  *flags = entry_.children.empty() ? ECF_DEFAULT : ECF_HASSUBCOMMANDS;
  return S_OK;
}

HRESULT MenuCommand::EnumSubCommands(IEnumExplorerCommand** commands) {
  if (commands == nullptr) return E_POINTER;
  *commands = nullptr;
  std::vector<IExplorerCommand*> children;
  try {
    children.reserve(entry_.children.size());
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  for (const MenuEntry& child : entry_.children) {
    MenuCommand* command = make(child);
    if (command == nullptr) {
      // The commands made so far are released here, because no enumerator has taken them over yet.
      for (IExplorerCommand* made : children) made->Release();
      return E_OUTOFMEMORY;
    }
    children.push_back(command);
  }
  // adopt takes over each child's creation reference and releases them itself if it fails, so
  // nothing needs releasing here.
  MenuCommandEnum* enumerator = MenuCommandEnum::adopt(children.data(), children.size());
  if (enumerator == nullptr) return E_OUTOFMEMORY;
  *commands = enumerator;
  return S_OK;
}

}  // namespace shellext
