/*
 * Implements the sub-command enumerator. adopt builds it over an array of command references and
 * takes them over. Next hands out new references as it moves the cursor, and Skip and Reset move
 * that cursor. Clone copies both the list and the position, and the destructor gives back the one
 * reference held per item.
 */
#include "shellext/command_enum.h"

#include <algorithm>
#include <new>

namespace shellext {

MenuCommandEnum* MenuCommandEnum::adopt(IExplorerCommand* const* commands, std::size_t count) {
  // If either the array or the enumerator cannot be allocated, the references passed in are
  // released here, so a caller never releases them after a null result.
  std::unique_ptr<IExplorerCommand*[]> items(new (std::nothrow) IExplorerCommand*[count]);
  MenuCommandEnum* enumerator =
      items ? new (std::nothrow) MenuCommandEnum(std::move(items), count) : nullptr;
  if (enumerator == nullptr) {
    for (std::size_t i = 0; i < count; ++i) commands[i]->Release();
    return nullptr;
  }
  std::copy_n(commands, count, enumerator->items_.get());
  return enumerator;
}

MenuCommandEnum::~MenuCommandEnum() {
  for (std::size_t i = 0; i < count_; ++i) items_[i]->Release();
}

HRESULT MenuCommandEnum::Next(ULONG count, IExplorerCommand** commands, ULONG* fetched) {
  if (commands == nullptr && count > 0) return E_POINTER;
  ULONG given = 0;
  // Stops at whichever runs out first: with 5 commands, cursor 3 and count 4, two are given and
  // S_FALSE is returned.
  while (given < count && cursor_ < count_) {
    IExplorerCommand* command = items_[cursor_++];
    command->AddRef();
    commands[given++] = command;
  }
  if (fetched != nullptr) *fetched = given;
  return given == count ? S_OK : S_FALSE;
}

HRESULT MenuCommandEnum::Skip(ULONG count) {
  // Clamped to what is left so cursor_ never passes count_: with 4 items, cursor 3 and count 10,
  // it lands on 4.
  cursor_ += std::min<std::size_t>(count, count_ - cursor_);
  return S_OK;
}

HRESULT MenuCommandEnum::Reset() {
  cursor_ = 0;
  return S_OK;
}

HRESULT MenuCommandEnum::Clone(IEnumExplorerCommand** copy) {
  if (copy == nullptr) return E_POINTER;
  *copy = nullptr;
  // adopt takes over one reference per item, so each is raised first. If adopt fails it releases
  // exactly these, and this enumerator's own references stay intact.
  for (std::size_t i = 0; i < count_; ++i) items_[i]->AddRef();
  MenuCommandEnum* clone = adopt(items_.get(), count_);
  if (clone == nullptr) return E_OUTOFMEMORY;
  clone->cursor_ = cursor_;
  *copy = clone;  // the creation reference is the caller's
  return S_OK;
}

}  // namespace shellext
