// The enumerator of a command's sub-commands: a list of command objects, one reference
// held on each, and a cursor. One caller uses an enumerator at a time.
#ifndef MORVEK_SHELLEXT_COMMAND_ENUM_H_
#define MORVEK_SHELLEXT_COMMAND_ENUM_H_

#include <cstddef>
#include <memory>

#include "shellext/com_object.h"

namespace shellext {

class MenuCommandEnum final : public ComObject<MenuCommandEnum, IEnumExplorerCommand> {
 public:
  static constexpr const IID& kOwnIid = IID_IEnumExplorerCommand;

  // An enumerator over `count` commands, taking over the one reference the caller holds
  // on each; null when memory ran out, the references then released.
  static MenuCommandEnum* adopt(IExplorerCommand* const* commands, std::size_t count);

  HRESULT Next(ULONG count, IExplorerCommand** commands, ULONG* fetched) override;
  HRESULT Skip(ULONG count) override;
  HRESULT Reset() override;
  HRESULT Clone(IEnumExplorerCommand** copy) override;

 private:
  friend class ComObject<MenuCommandEnum, IEnumExplorerCommand>;
  MenuCommandEnum(std::unique_ptr<IExplorerCommand*[]> items, std::size_t count)
      : items_(std::move(items)), count_(count) {}
  ~MenuCommandEnum();

  std::unique_ptr<IExplorerCommand*[]> items_;
  std::size_t count_;
  std::size_t cursor_ = 0;
};

}  // namespace shellext

#endif  // MORVEK_SHELLEXT_COMMAND_ENUM_H_
