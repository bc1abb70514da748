/*
 * Derives WinZip AES keys for positions 0 to count-1 on worker threads and hands them to one owner
 * in order. Workers claim positions from next_to_derive_ under the mutex, derive outside it, then
 * mark the slot ready. take() waits on that slot, moves the key out and advances next_to_take_. A
 * worker may claim only positions below next_to_take_ plus window_, so with window 2 and nothing
 * taken only positions 0 and 1 are claimed.
 */
#include "core/zip/aes_keys_ahead.h"

#include <system_error>

namespace morvek::zip {

AesKeysAhead::AesKeysAhead(std::string password, size_t count, SaltSource salt_of,
                           unsigned threads, size_t window)
    : password_(std::move(password)), salt_of_(std::move(salt_of)), window_(std::max<size_t>(window, 1)),
      slots_(count) {
  if (count == 0) return;
  workers_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) {
    try {
      workers_.emplace_back([this] { work(); });
    } catch (const std::system_error&) {
      break;  // the workers that did start cover every position
    }
  }
}

AesKeysAhead::~AesKeysAhead() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  window_moved_.notify_all();
  workers_.clear();  // joins
}

void AesKeysAhead::work() {
  for (;;) {
    size_t position = 0;
    {
      std::unique_lock lock(mutex_);
      window_moved_.wait(lock, [&] {
        return stopping_ || next_to_derive_ >= slots_.size() ||
               next_to_derive_ < next_to_take_ + window_;
      });
      if (stopping_ || next_to_derive_ >= slots_.size()) return;
      position = next_to_derive_++;
    }
    std::optional<DerivedAesKey> derived;
    if (auto salt = salt_of_(position)) {
      if (auto key = codec::derive_winzip_aes_key(password_, salt->salt, salt->strength)) {
        derived = DerivedAesKey{std::move(salt->salt), *key};
      }
    }
    {
      std::lock_guard lock(mutex_);
      // The slot is marked ready even with no key, so take() never waits forever on a position
      // whose salt or derivation failed.
      slots_[position].ready = true;
      slots_[position].derived = std::move(derived);
    }
    slot_ready_.notify_one();  // only the owner waits on it
  }
}

std::optional<DerivedAesKey> AesKeysAhead::take() {
  std::unique_lock lock(mutex_);
  if (next_to_take_ >= slots_.size() || workers_.empty()) return std::nullopt;
  Slot& slot = slots_[next_to_take_];
  slot_ready_.wait(lock, [&] { return slot.ready; });
  std::optional<DerivedAesKey> derived = std::move(slot.derived);
  slot.derived.reset();
  ++next_to_take_;
  lock.unlock();
  window_moved_.notify_one();  // one more position may be claimed
  return derived;
}

}  // namespace morvek::zip
