// Threads for blocking work. A submitted job starts at once on an idle thread or on a new
// one: no job ever waits behind another, so long commands never serialise each other.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace morvek::app {

class BlockingPool {
 public:
  BlockingPool() = default;
  // Shuts down: see shutdown().
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Runs `job` on a pool thread. False, with `job` destroyed unrun, once the pool is shut
  // down. A thread that cannot be started ends the program with a message on standard
  // error. Thread-safe.
  bool submit(std::function<void()> job);

  // Waits until no job runs or waits, at most `timeout`; true when the pool is idle.
  bool wait_idle(std::chrono::milliseconds timeout);

  // Refuses new jobs, destroys the ones not yet started, waits for the running ones to end
  // and joins every thread. Idempotent; not to be called from a pool thread.
  void shutdown();

 private:
  void run_thread();

  std::mutex mutex_;
  std::condition_variable work_ready_;
  std::condition_variable idle_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  size_t idle_threads_ = 0;
  size_t running_ = 0;
  bool stopping_ = false;
};

}  // namespace morvek::app
