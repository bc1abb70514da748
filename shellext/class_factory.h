// The class factory of one menu root: it makes the root's command objects.
#ifndef MORVEK_SHELLEXT_CLASS_FACTORY_H_
#define MORVEK_SHELLEXT_CLASS_FACTORY_H_

#include "shellext/com_object.h"
#include "shellext/menu_table.h"

namespace shellext {

class MenuClassFactory final : public ComObject<MenuClassFactory, IClassFactory> {
 public:
  static constexpr const IID& kOwnIid = IID_IClassFactory;

  // A new factory for `root`, handed out as `riid` into `object`: the result of its
  // QueryInterface (E_OUTOFMEMORY when it cannot be made). Nothing is cached.
  static HRESULT create(const MenuEntry& root, const IID& riid, void** object);

  // A new MenuCommand for the root as `riid`; no aggregation.
  HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** object) override;
  // Does nothing: a lock does not keep the module loaded.
  HRESULT LockServer(BOOL lock) override;

 private:
  explicit MenuClassFactory(const MenuEntry& root) : root_(root) {}

  const MenuEntry root_;
};

}  // namespace shellext

#endif  // MORVEK_SHELLEXT_CLASS_FACTORY_H_
