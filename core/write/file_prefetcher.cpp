/*
 * Reads input files ahead of a writer on a pool of threads, keeping at most window_entries
 * entries, and roughly window_bytes bytes, fetched but not yet taken. Under mutex_, workers claim
 * indexes in order from next_, fetch without the lock, then store each result in ring slot index %
 * ring size. take is meant for indexes 0, 1, 2 in order: it waits on that slot and moves taken_
 * past it. room_ wakes workers when the window frees, and entry_ready_ wakes the taker only for
 * the index it awaits. The destructor sets stopping_ and joins every worker.
 */
#include "core/write/file_prefetcher.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "core/write/stream_writer.h"

namespace morvek {
namespace {

// At least one thread, one entry and one byte of window, so that the entry after the last
// one taken can always be fetched.
FilePrefetcher::Limits at_least_one(FilePrefetcher::Limits limits) {
  // A zero would leave the ring empty, and the modulo in take undefined, or a window that never
  // has room.
  limits.threads = std::max<size_t>(limits.threads, 1);
  limits.window_entries = std::max<size_t>(limits.window_entries, 1);
  limits.window_bytes = std::max<uint64_t>(limits.window_bytes, 1);
  return limits;
}

}  // namespace

FilePrefetcher::FilePrefetcher(const std::vector<InputEntry>& entries,
                               const platform::FileSystem& fs, Limits limits)
    : entries_(entries), fs_(fs), limits_(at_least_one(limits)) {
  // The ring keeps at least one slot even with no entries.
  ring_.resize(std::min(limits_.window_entries, std::max<size_t>(entries_.size(), 1)));
  const size_t threads = std::min(limits_.threads, std::max<size_t>(entries_.size(), 1));
  try {
    for (size_t t = 0; t < threads; ++t) threads_.emplace_back([this] { run(); });
  } catch (const std::system_error& error) {
    // Without its threads the writer cannot go on; nothing is built to recover.
    std::fprintf(stderr, "no se pudo iniciar un hilo de lectura: %s\n", error.what());
    std::abort();
  }
}

FilePrefetcher::~FilePrefetcher() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  room_.notify_all();
  for (std::thread& thread : threads_) thread.join();
}

PrefetchedEntry FilePrefetcher::take(size_t index) {
  // A worker fills index only while next_ - taken_ is below the ring size, so this slot cannot be
  // reused before the entry is taken.
  Slot& slot = ring_[index % ring_.size()];
  PrefetchedEntry entry;
  bool wake = false;
  {
    std::unique_lock lock(mutex_);
    awaited_ = index;
    entry_ready_.wait(lock, [&] { return slot.ready; });
    awaited_ = SIZE_MAX;
    entry = std::move(slot.entry);
    slot = Slot{};
    // held_bytes_ counts bytes actually read, not file sizes.
    held_bytes_ -= entry.length;
    taken_ = index + 1;
    // The threads that wait for room are woken once the window is half empty, to refill it
    // together, rather than one wake-up for every entry taken.
    wake = threads_waiting_ > 0 && (next_ - taken_ <= ring_.size() / 2) &&
           held_bytes_ <= limits_.window_bytes / 2;
  }
  if (wake) room_.notify_all();
  return entry;
}

void FilePrefetcher::run() {
  for (;;) {
    size_t index = 0;
    {
      std::unique_lock lock(mutex_);
      ++threads_waiting_;
      // Room is tested before the fetch, so one file can carry held_bytes_ past window_bytes;
      // whole_file_limit bounds each file.
      room_.wait(lock, [&] {
        return stopping_ || next_ == entries_.size() ||
               (next_ - taken_ < ring_.size() && held_bytes_ < limits_.window_bytes);
      });
      --threads_waiting_;
      // Stopping returns at once, even with entries still left.
      if (stopping_ || next_ == entries_.size()) return;
      index = next_++;
    }
    PrefetchedEntry entry = fetch(entries_[index]);
    bool awaited = false;
    {
      std::lock_guard lock(mutex_);
      held_bytes_ += entry.length;
      Slot& slot = ring_[index % ring_.size()];
      slot.entry = std::move(entry);
      slot.ready = true;
      awaited = awaited_ == index;
    }
    // The taker is notified only when this index is the one it waits for.
    if (awaited) entry_ready_.notify_one();
  }
}

PrefetchedEntry FilePrefetcher::fetch(const InputEntry& input) const {
  using Outcome = PrefetchedEntry::Outcome;
  PrefetchedEntry entry;
  if (input.is_dir) {
    // A directory gets only its time and stays in the default outcome, with no bytes.
    entry.mtime = unix_mtime_or_zero(fs_, input.path);
    return entry;
  }
  auto file = fs_.open_input(input.path);
  if (!file) {
    entry.outcome = Outcome::OpenFailed;
    entry.error = file.error();
    return entry;
  }
  struct stat st{};
  if (::fstat(file->fd(), &st) != 0) {
    entry.outcome = Outcome::StatFailed;
    entry.error = platform::IoError::from_errno(errno);
    return entry;
  }
  // Size and time of the file actually opened (the target of a link).
  entry.size = static_cast<uint64_t>(st.st_size);
  // A time before the epoch becomes 0.
  entry.mtime = st.st_mtim.tv_sec < 0 ? 0 : static_cast<uint64_t>(st.st_mtim.tv_sec);
  // A file over whole_file_limit is returned without bytes, leaving its reading to the caller.
  if (entry.size > limits_.whole_file_limit) {
    entry.outcome = Outcome::Large;
    return entry;
  }
  entry.outcome = Outcome::Whole;
  const auto size = static_cast<size_t>(entry.size);
  entry.bytes = std::make_unique_for_overwrite<uint8_t[]>(size);
  while (entry.length < size) {
    auto got = file->read(std::span(entry.bytes.get() + entry.length, size - entry.length));
    if (!got) {
      entry.outcome = Outcome::ReadFailed;
      entry.error = got.error();
      entry.bytes.reset();
      entry.length = 0;
      return entry;
    }
    // A read of 0 means the file shrank after fstat; the entry keeps Whole with length below size.
    if (*got == 0) break;
    entry.length += *got;
  }
  return entry;
}

}  // namespace morvek
