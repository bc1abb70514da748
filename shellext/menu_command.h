// One entry of the file manager's menu, root or leaf, as the file manager reads it.
#ifndef MORVEK_SHELLEXT_MENU_COMMAND_H_
#define MORVEK_SHELLEXT_MENU_COMMAND_H_

#include "shellext/com_object.h"
#include "shellext/menu_table.h"

namespace shellext {

class MenuCommand final : public ComObject<MenuCommand, IExplorerCommand> {
 public:
  static constexpr const IID& kOwnIid = IID_IExplorerCommand;

  // A new command on a copy of `entry`, with one reference held by the caller; null
  // when memory ran out.
  static MenuCommand* make(const MenuEntry& entry);

  // The entry's title in the user's language (Spanish or English), in task memory.
  HRESULT GetTitle(IShellItemArray* items, LPWSTR* name) override;
  // "<main program path>,0", or E_NOTIMPL when there is no main program.
  HRESULT GetIcon(IShellItemArray* items, LPWSTR* icon) override;
  HRESULT GetToolTip(IShellItemArray* items, LPWSTR* tip) override;
  HRESULT GetCanonicalName(GUID* name) override;
  HRESULT GetState(IShellItemArray* items, BOOL ok_to_be_slow, EXPCMDSTATE* state) override;
  // A leaf starts the main program once, with its flag and the selection's file-system
  // paths in selection order; returns without waiting for it. A root does nothing.
  HRESULT Invoke(IShellItemArray* items, IBindCtx* context) override;
  HRESULT GetFlags(EXPCMDFLAGS* flags) override;
  // A new enumerator over new commands for the entry's children, in table order.
  HRESULT EnumSubCommands(IEnumExplorerCommand** commands) override;

 private:
  explicit MenuCommand(const MenuEntry& entry) : entry_(entry) {}

  const MenuEntry entry_;
};

}  // namespace shellext

#endif  // MORVEK_SHELLEXT_MENU_COMMAND_H_
