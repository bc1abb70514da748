/*
 * A COM class factory: create() makes one for a menu root and hands it out through QueryInterface,
 * and each CreateInstance makes a new MenuCommand.
 */
#include "shellext/class_factory.h"

#include <new>

#include "shellext/menu_command.h"

namespace shellext {

HRESULT MenuClassFactory::create(const MenuEntry& root, const IID& riid, void** object) {
  *object = nullptr;
  auto* factory = new (std::nothrow) MenuClassFactory(root);
  if (factory == nullptr) return E_OUTOFMEMORY;
  return factory->hand_out(&riid, object);
}

HRESULT MenuClassFactory::CreateInstance(IUnknown* outer, REFIID riid, void** object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  // Aggregation is refused before any command is made.
  if (outer != nullptr) return CLASS_E_NOAGGREGATION;
  if (riid == nullptr) return E_POINTER;
  MenuCommand* command = MenuCommand::make(root_);
  if (command == nullptr) return E_OUTOFMEMORY;
  return command->hand_out(riid, object);
}

HRESULT MenuClassFactory::LockServer(BOOL /*lock*/) { return S_OK; }

}  // namespace shellext
