// What the extension's three classes share: a reference count that a weak reference can
// take over, the answers to IUnknown, IInspectable and IAgileObject, and the weak-reference
// source.
#ifndef MORVEK_SHELLEXT_COM_OBJECT_H_
#define MORVEK_SHELLEXT_COM_OBJECT_H_

#include <atomic>
#include <cstdint>

#include "shellext/com.h"
#include "shellext/module.h"

namespace shellext {

class WeakReferenceBlock;

// An object's reference count. It starts at 1. Until the object's weak-reference source
// is first asked for, the count lives here; that request moves it into a
// WeakReferenceBlock, installed with one compare-and-swap, so that a weak reference can
// still read the count after the object is gone. Lock-free.
class RefCount {
 public:
  // The new count.
  std::uint64_t add_ref();
  // The new count; at 0 the caller destroys the object and then lets go of the block it
  // took from installed_block() before.
  std::uint64_t release();

  // The block of `owner`, created and installed on the first call; the same block for
  // every later call and for every thread that races the first. Null only when memory
  // ran out. The caller holds a reference to `owner`.
  WeakReferenceBlock* weak_block(IInspectable* owner);

  // The block once installed, else null.
  WeakReferenceBlock* installed_block() const;

 private:
  // Even: the count times two. Odd: the block's address plus one.
  std::atomic<std::uintptr_t> word_{2};
};

// Counts the object among the module's live objects for as long as it exists.
struct LiveObject {
  LiveObject() { object_created(); }
  ~LiveObject() { object_destroyed(); }
  LiveObject(const LiveObject&) = delete;
  LiveObject& operator=(const LiveObject&) = delete;
};

// The weak-reference support of one object: its IWeakReferenceSource (a tear-off that
// holds the object, as any interface of it does) and its IWeakReference (which does not).
// The block is itself a live object of the module, and lives while the object or any
// weak reference does.
class WeakReferenceBlock : LiveObject {
 public:
  WeakReferenceBlock(IInspectable* owner, std::uint64_t strong);

  IWeakReferenceSource* source() { return &source_; }
  IWeakReference* reference() { return &reference_; }

  std::uint64_t add_strong() { return strong_.fetch_add(1, std::memory_order_relaxed) + 1; }
  std::uint64_t release_strong() { return strong_.fetch_sub(1, std::memory_order_acq_rel) - 1; }
  // Sets the count while the block is not yet installed.
  void set_strong(std::uint64_t strong) { strong_.store(strong, std::memory_order_relaxed); }
  void release_weak();

 private:
  struct Source final : IWeakReferenceSource {
    explicit Source(WeakReferenceBlock& block) : block_(block) {}
    HRESULT QueryInterface(REFIID riid, void** object) override;
    ULONG AddRef() override;
    ULONG Release() override;
    HRESULT GetWeakReference(IWeakReference** reference) override;
    WeakReferenceBlock& block_;
  };
  struct Reference final : IWeakReference {
    explicit Reference(WeakReferenceBlock& block) : block_(block) {}
    HRESULT QueryInterface(REFIID riid, void** object) override;
    ULONG AddRef() override;
    ULONG Release() override;
    HRESULT Resolve(REFIID riid, IInspectable** object) override;
    WeakReferenceBlock& block_;
  };

  // A strong reference when the object still has one; false once it is gone.
  bool try_add_strong();

  IInspectable* owner_;  // valid while strong_ > 0
  std::atomic<std::uint64_t> strong_;
  std::atomic<std::uint64_t> weak_{1};  // the object's own hold plus the weak references
  Source source_{*this};
  Reference reference_{*this};
};

// The common part of QueryInterface: IUnknown, IInspectable and IAgileObject give
// `identity`; IWeakReferenceSource gives the weak-reference source; everything else,
// IMarshal included (there is no marshaler to forward to), E_NOINTERFACE. Adds one
// reference on success.
HRESULT query_common(IInspectable* identity, RefCount& count, REFIID riid, void** object);

// One class of the extension: `Derived` implements `Own`, its own interface, and is
// created with `new` (reference count 1, held by the creator).
template <class Derived, class Own>
class ComObject : public IInspectable, public Own, LiveObject {
 public:
  HRESULT QueryInterface(REFIID riid, void** object) override {
    if (object != nullptr && riid != nullptr && *riid == Derived::kOwnIid) {
      *object = static_cast<Own*>(this);
      AddRef();
      return S_OK;
    }
    return query_common(this, count_, riid, object);
  }
  ULONG AddRef() override { return static_cast<ULONG>(count_.add_ref()); }
  ULONG Release() override {
    const std::uint64_t left = count_.release();
    if (left == 0) {
      // The block, if any, outlives the object: weak references still read its count.
      WeakReferenceBlock* block = count_.installed_block();
      delete static_cast<Derived*>(this);
      if (block != nullptr) block->release_weak();
    }
    return static_cast<ULONG>(left);
  }

  HRESULT GetIids(ULONG* count, IID** iids) override {
    if (count == nullptr || iids == nullptr) return E_POINTER;
    *count = 0;
    *iids = nullptr;
    return S_OK;
  }
  HRESULT GetRuntimeClassName(HSTRING* name) override {
    if (name == nullptr) return E_POINTER;
    *name = nullptr;
    return S_OK;
  }
  HRESULT GetTrustLevel(TrustLevel* level) override {
    if (level == nullptr) return E_POINTER;
    *level = BaseTrust;
    return S_OK;
  }

  // Hands out `riid` of this object and drops the creator's reference: the result of
  // QueryInterface, and on failure the object is gone.
  HRESULT hand_out(REFIID riid, void** object) {
    const HRESULT hr = QueryInterface(riid, object);
    Release();
    return hr;
  }

 protected:
  ComObject() = default;
  ~ComObject() = default;

 private:
  RefCount count_;
};

}  // namespace shellext

#endif  // MORVEK_SHELLEXT_COM_OBJECT_H_
