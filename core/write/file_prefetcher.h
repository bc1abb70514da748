// Opens and reads the small files of an entry list ahead of a writer that archives the
// entries one by one in list order, on a few threads of its own: in a tree of many small
// files the opens, metadata calls and reads then run side by side instead of one after
// another on the writer's thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <memory>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "core/write/inputs.h"
#include "platform/file_system.h"
#include "platform/io_error.h"

namespace morvek {

// What was found for one entry, taken by the writer in list order.
struct PrefetchedEntry {
  enum class Outcome {
    Folder,      // a folder: only `mtime`
    Whole,       // a file of at most the whole-file limit: `size`, `mtime` and `bytes`
    Large,       // a file above the limit, closed again: the writer opens and copies it
    OpenFailed,  // opening failed with `error` (the writer skips it or fails)
    StatFailed,  // the opened file's metadata failed with `error`
    ReadFailed,  // a read failed with `error`
  };
  Outcome outcome = Outcome::Folder;
  uint64_t size = 0;   // the size of the opened file
  uint64_t mtime = 0;  // whole seconds since 1970 (0 before it or when unreadable)
  // Whole: the file's first `length` bytes (`size`, fewer when it shrank after it was
  // opened; never more: what it grew by is left out). Not zeroed beyond `length`.
  std::unique_ptr<uint8_t[]> bytes;
  size_t length = 0;

  std::span<const uint8_t> data() const { return {bytes.get(), length}; }
  std::optional<platform::IoError> error;
};

// Fetches the entries of `entries` on `threads` threads (at least 1), in list order: a
// folder's last-write time (following links, as unix_mtime_or_zero); a file is opened
// (fs.open_input), its size and last-write time read from the opened file and, when the
// size is at most `whole_file_limit`, read whole and closed. At most `window_entries`
// entries after the last one taken are fetched ahead, and new ones are started only
// while the bytes held (read, not yet taken) stay below `window_bytes`; the bytes held
// therefore never exceed window_bytes + threads × whole_file_limit.
//
// Threading: take() is for one thread (the writer's). The threads touch only `entries`
// and `fs`, which must outlive the prefetcher and stay unchanged; `fs` must be safe for
// concurrent use. Destruction stops them: each finishes the entry it is fetching (at most
// one small file's read) and is joined before the destructor returns.
class FilePrefetcher {
 public:
  struct Limits {
    size_t threads = 1;
    uint64_t whole_file_limit = 0;
    size_t window_entries = 1;
    uint64_t window_bytes = 0;
  };

  FilePrefetcher(const std::vector<InputEntry>& entries, const platform::FileSystem& fs,
                 Limits limits);
  ~FilePrefetcher();
  FilePrefetcher(const FilePrefetcher&) = delete;
  FilePrefetcher& operator=(const FilePrefetcher&) = delete;

  // Waits for the entry at `index` and hands it over. Entries are taken in list order,
  // each once: `index` is 0 at the first call and one more at each call after it.
  PrefetchedEntry take(size_t index);

 private:
  struct Slot {
    PrefetchedEntry entry;
    bool ready = false;
  };

  void run();
  PrefetchedEntry fetch(const InputEntry& input) const;

  const std::vector<InputEntry>& entries_;
  const platform::FileSystem& fs_;
  const Limits limits_;
  std::vector<Slot> ring_;  // entry i lives in slot i % window_entries

  std::mutex mutex_;
  std::condition_variable entry_ready_;  // the writer waits on it for its entry
  std::condition_variable room_;         // threads wait on it for room in the window
  size_t next_ = 0;                      // the next entry a thread starts
  size_t taken_ = 0;                     // entries handed over
  size_t awaited_ = SIZE_MAX;            // the entry the writer waits for, if any
  size_t threads_waiting_ = 0;           // threads waiting for room
  uint64_t held_bytes_ = 0;
  bool stopping_ = false;

  std::vector<std::thread> threads_;
};

}  // namespace morvek
