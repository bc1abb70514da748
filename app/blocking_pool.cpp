/*
 * Jobs wait in a mutex-guarded queue. submit starts a new thread whenever queued jobs outnumber
 * idle threads; otherwise it wakes one. Each thread counts itself idle while waiting and runs its
 * job with the lock released. When nothing runs or waits, it wakes wait_idle callers through
 * idle_. shutdown takes the queue and the threads out under the lock, then destroys the jobs and
 * joins the threads after releasing it.
 */
#include "app/blocking_pool.h"

#include <cstdio>
#include <cstdlib>
#include <system_error>

namespace morvek::app {

BlockingPool::~BlockingPool() { shutdown(); }

bool BlockingPool::submit(std::function<void()> job) {
  std::unique_lock lock(mutex_);
  if (stopping_) {
    lock.unlock();
    job = nullptr;  // destroyed outside the lock: its destructor may answer a call
    return false;
  }
  queue_.push_back(std::move(job));
  // With one idle thread and two queued jobs, a second thread starts, so the newer job never waits
  // for the older one.
  if (idle_threads_ < queue_.size()) {
    try {
      threads_.emplace_back([this] { run_thread(); });
    } catch (const std::system_error& e) {
      std::fprintf(stderr, "Morvek: no se pudo iniciar un hilo de trabajo: %s\n", e.what());
      std::abort();
    }
  } else {
    work_ready_.notify_one();
  }
  return true;
}

void BlockingPool::run_thread() {
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_threads_;
    work_ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    --idle_threads_;
    // Wakes with an empty queue only once stopping_ is set, because shutdown empties the queue and
    // submit refuses after that.
    if (queue_.empty()) return;  // stopping
    std::function<void()> job = std::move(queue_.front());
    queue_.pop_front();
    ++running_;
    lock.unlock();
    job();
    // Destroys the job before relocking and before running_ drops. Its destructor thus runs
    // without the mutex, and wait_idle never reports idle while its captures are still alive.
    job = nullptr;
    lock.lock();
    --running_;
    if (running_ == 0 && queue_.empty()) idle_.notify_all();
  }
}

bool BlockingPool::wait_idle(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return idle_.wait_for(lock, timeout, [this] { return running_ == 0 && queue_.empty(); });
}

void BlockingPool::shutdown() {
  std::deque<std::function<void()>> dropped;
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    // Swapping lets job destructors run outside the lock. It also leaves a second shutdown call
    // with no threads to join.
    dropped.swap(queue_);
    threads.swap(threads_);
  }
  work_ready_.notify_all();
  // Wakes wait_idle callers so they recheck the condition instead of sleeping until their timeout.
  idle_.notify_all();
  dropped.clear();
  for (std::thread& thread : threads) thread.join();
}

}  // namespace morvek::app
