// WinZip AES keys derived on worker threads ahead of the one thread that uses them. Each
// key costs some thousands of SHA-1 blocks, far more than the data of a small entry, so a
// reader or writer that meets entries one after another would otherwise spend most of its
// time deriving keys on one core.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/codec/winzip_aes.h"

namespace morvek::zip {

// A salt and the key derived from it.
struct DerivedAesKey {
  std::vector<uint8_t> salt;
  codec::WinZipAesKey key;
};

// The salt (of winzip_aes_salt_size(strength) bytes) and strength of one key.
struct AesSalt {
  std::vector<uint8_t> salt;
  codec::AesStrength strength = codec::AesStrength::Aes256;
};

// Derives `count` keys, for positions 0, 1, 2 ... in that order, on `threads` worker
// threads, never more than `window` positions ahead of the last one taken. take() hands
// them to the owner in order. Dropping the object stops the workers, each after at most the
// derivation it is in, and joins them.
//
// `salt_of(position)` runs on the workers, concurrently: it must be thread-safe. Its none
// (a salt that cannot be read) and a failed derivation give none at that position; the
// owner then does what it would have done without keys ahead, so every error is still met
// at the entry where it lies. With `threads` 0, or when no thread can be started, nothing
// is derived ahead and take() gives none.
class AesKeysAhead {
 public:
  using SaltSource = std::function<std::optional<AesSalt>(size_t position)>;

  AesKeysAhead(std::string password, size_t count, SaltSource salt_of, unsigned threads,
               size_t window);
  ~AesKeysAhead();
  AesKeysAhead(const AesKeysAhead&) = delete;
  AesKeysAhead& operator=(const AesKeysAhead&) = delete;

  // The key of the next position, waiting until a worker has derived it; none past the
  // last position. Owner's thread only.
  std::optional<DerivedAesKey> take();

 private:
  struct Slot {
    bool ready = false;
    std::optional<DerivedAesKey> derived;
  };

  void work();

  const std::string password_;
  const SaltSource salt_of_;
  const size_t window_;
  std::mutex mutex_;
  std::condition_variable slot_ready_;
  std::condition_variable window_moved_;
  std::vector<Slot> slots_;
  size_t next_to_derive_ = 0;  // the position the next free worker takes
  size_t next_to_take_ = 0;
  bool stopping_ = false;
  std::vector<std::jthread> workers_;
};

}  // namespace morvek::zip
