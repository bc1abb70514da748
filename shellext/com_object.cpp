/*
 * Implements the reference counting and weak references shared by the extension's objects. A
 * RefCount keeps its count in one atomic word until an IWeakReferenceSource is first asked for.
 * query_common then calls weak_block, which moves the count into a heap WeakReferenceBlock with
 * one compare-and-swap, and from then on add_ref and release go to the block. The block's Source
 * forwards identity and counting to the owning object. Its Reference keeps only the block alive,
 * through weak_, and reaches the object again only through try_add_strong. The block is freed when
 * weak_ reaches zero, after the object's final Release and every weak reference have let go.
 */
#include "shellext/com_object.h"

#include <new>

namespace shellext {
namespace {

// The low bit tells the two forms of the word apart: counts are stored doubled, so they stay even,
// and a block's address leaves the bit free.
constexpr std::uintptr_t kBlockTag = 1;

bool is_block(std::uintptr_t word) { return (word & kBlockTag) != 0; }
WeakReferenceBlock* block_of(std::uintptr_t word) {
  return reinterpret_cast<WeakReferenceBlock*>(word & ~kBlockTag);
}

}  // namespace

// While the word is a count, a CAS adds 2, one reference. A failed CAS reloads `word`, so if
// another thread installs a block meanwhile the loop exits and the block's count is used instead.
// Example: word 6 (count 3) becomes 8, and 4 is returned.
std::uint64_t RefCount::add_ref() {
  std::uintptr_t word = word_.load(std::memory_order_acquire);
  while (!is_block(word)) {
    if (word_.compare_exchange_weak(word, word + 2, std::memory_order_acq_rel,
                                    std::memory_order_acquire)) {
      return (word + 2) / 2;
    }
  }
  return block_of(word)->add_strong();
}

// Mirror of add_ref. Example: word 2 (count 1) becomes 0 and 0 is returned, the caller's signal to
// destroy the object.
std::uint64_t RefCount::release() {
  std::uintptr_t word = word_.load(std::memory_order_acquire);
  while (!is_block(word)) {
    if (word_.compare_exchange_weak(word, word - 2, std::memory_order_acq_rel,
                                    std::memory_order_acquire)) {
      return (word - 2) / 2;
    }
  }
  return block_of(word)->release_strong();
}

WeakReferenceBlock* RefCount::installed_block() const {
  const std::uintptr_t word = word_.load(std::memory_order_acquire);
  return is_block(word) ? block_of(word) : nullptr;
}

// The block starts with the current count. Each retry sets it again, because a failed CAS means
// add_ref or release changed the word. Only a CAS that finds the word unchanged publishes the
// block, so no reference is lost. Example: word 4 gives a block with strong 2, and the word
// becomes its address plus one.
WeakReferenceBlock* RefCount::weak_block(IInspectable* owner) {
  std::uintptr_t word = word_.load(std::memory_order_acquire);
  if (is_block(word)) return block_of(word);
  auto* fresh = new (std::nothrow) WeakReferenceBlock(owner, word / 2);
  if (fresh == nullptr) return nullptr;
  for (;;) {
    fresh->set_strong(word / 2);
    if (word_.compare_exchange_weak(word, reinterpret_cast<std::uintptr_t>(fresh) | kBlockTag,
                                    std::memory_order_acq_rel, std::memory_order_acquire)) {
      return fresh;
    }
    if (is_block(word)) {
      // Another thread installed its block first: ours was never seen by anyone.
      fresh->release_weak();
      return block_of(word);
    }
  }
}

WeakReferenceBlock::WeakReferenceBlock(IInspectable* owner, std::uint64_t strong)
    : owner_(owner), strong_(strong) {}

// weak_ starts at 1 for the object's own hold, so the last of the object and its weak references
// to let go deletes the block.
void WeakReferenceBlock::release_weak() {
  if (weak_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

// Increments only from a nonzero count, so an object already destroyed (strong 0) is never
// revived. A failed CAS reloads the count and checks it for zero again.
bool WeakReferenceBlock::try_add_strong() {
  std::uint64_t strong = strong_.load(std::memory_order_acquire);
  while (strong != 0) {
    if (strong_.compare_exchange_weak(strong, strong + 1, std::memory_order_acq_rel,
                                      std::memory_order_acquire)) {
      return true;
    }
  }
  return false;
}

// The source is an interface of the object: it answers and counts for the object.
HRESULT WeakReferenceBlock::Source::QueryInterface(REFIID riid, void** object) {
  return block_.owner_->QueryInterface(riid, object);
}
ULONG WeakReferenceBlock::Source::AddRef() { return block_.owner_->AddRef(); }
ULONG WeakReferenceBlock::Source::Release() { return block_.owner_->Release(); }

// Each weak reference handed out adds one to weak_, and all of them are the block's single
// Reference; Reference::Release takes it back.
HRESULT WeakReferenceBlock::Source::GetWeakReference(IWeakReference** reference) {
  if (reference == nullptr) return E_POINTER;
  block_.weak_.fetch_add(1, std::memory_order_relaxed);
  *reference = block_.reference();
  return S_OK;
}

HRESULT WeakReferenceBlock::Reference::QueryInterface(REFIID riid, void** object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  if (riid == nullptr) return E_POINTER;
  if (*riid != IID_IUnknown && *riid != IID_IWeakReference && *riid != IID_IAgileObject) {
    return E_NOINTERFACE;
  }
  AddRef();
  *object = static_cast<IWeakReference*>(this);
  return S_OK;
}

ULONG WeakReferenceBlock::Reference::AddRef() {
  return static_cast<ULONG>(block_.weak_.fetch_add(1, std::memory_order_relaxed) + 1);
}

ULONG WeakReferenceBlock::Reference::Release() {
  const std::uint64_t left = block_.weak_.fetch_sub(1, std::memory_order_acq_rel) - 1;
  // The Reference is a member of the block, so it ends with it; nothing of the block may be
  // touched after this line.
  if (left == 0) delete &block_;
  return static_cast<ULONG>(left);
}

HRESULT WeakReferenceBlock::Reference::Resolve(REFIID riid, IInspectable** object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  if (riid == nullptr) return E_POINTER;
  if (!block_.try_add_strong()) return S_OK;  // the object is gone: no object, no error
  IInspectable* owner = block_.owner_;
  // The strong reference taken by try_add_strong keeps owner_ valid during the query. The query
  // adds its own reference on success, and the Release below drops the temporary one.
  const HRESULT hr = owner->QueryInterface(riid, reinterpret_cast<void**>(object));
  owner->Release();  // may destroy the object when the query failed and it was the last
  return hr;
}

HRESULT query_common(IInspectable* identity, RefCount& count, REFIID riid, void** object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  if (riid == nullptr) return E_POINTER;
  if (*riid == IID_IUnknown || *riid == IID_IInspectable || *riid == IID_IAgileObject) {
    identity->AddRef();
    *object = identity;
    return S_OK;
  }
  // The source forwards AddRef and Release to the object, so the AddRef below is the reference the
  // handed-out pointer holds. Every request gets the same source of the one installed block.
  if (*riid == IID_IWeakReferenceSource) {
    WeakReferenceBlock* block = count.weak_block(identity);
    if (block == nullptr) return E_OUTOFMEMORY;
    identity->AddRef();
    *object = block->source();
    return S_OK;
  }
  return E_NOINTERFACE;
}

}  // namespace shellext
