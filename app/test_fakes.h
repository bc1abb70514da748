// Stand-ins for the outside world in the backend's tests.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "app/dispatcher.h"
#include "app/recording_opener.h"
#include "app/services.h"

namespace morvek::app::testing {

// A clock that moves only when told to, or by a fixed step after every reading.
class FakeClock final : public Clock {
 public:
  TimePoint now() const override {
    std::lock_guard lock(mutex_);
    const TimePoint reading = now_;
    now_ += step_;
    return reading;
  }
  void step_each_reading(std::chrono::milliseconds step) {
    std::lock_guard lock(mutex_);
    step_ = step;
  }
  void advance(std::chrono::milliseconds step) {
    std::lock_guard lock(mutex_);
    now_ += step;
  }
  void set(TimePoint time) {
    std::lock_guard lock(mutex_);
    now_ = time;
  }

 private:
  mutable std::mutex mutex_;
  mutable TimePoint now_{std::chrono::hours(1)};
  std::chrono::milliseconds step_{0};
};

// Keeps every event with its payload as compact JSON text.
class RecordingEventSink final : public EventSink {
 public:
  void emit(std::string_view event, const Json& payload) override {
    std::unique_lock lock(mutex_);
    events_.emplace_back(std::string(event), dump_compact(payload));
    if (event != "progress") return;
    const bool counted = cancel_at_current_.empty() || payload.value("current", "") == cancel_at_current_;
    if (cancel_ && counted && --progress_before_cancel_ == 0) cancel_->store(true);
    if (progress_before_hold_ > 0 && --progress_before_hold_ == 0) {
      held_ = true;
      changed_.notify_all();
      changed_.wait(lock, [this] { return !held_; });
    }
  }
  // Sets `flag` when the `count`th "progress" event arrives, as a person pressing cancel.
  void cancel_at_progress(size_t count, std::atomic<bool>& flag) {
    std::lock_guard lock(mutex_);
    progress_before_cancel_ = count;
    cancel_at_current_.clear();
    cancel_ = &flag;
  }
  // As cancel_at_progress, counting only the events that name `current` (non-empty).
  void cancel_at_progress_of(std::string current, size_t count, std::atomic<bool>& flag) {
    std::lock_guard lock(mutex_);
    progress_before_cancel_ = count;
    cancel_at_current_ = std::move(current);
    cancel_ = &flag;
  }
  // Keeps the thread that emits the `count`th "progress" event from now waiting inside
  // emit() until release(): the operation stays at a known point, its progress question
  // unanswered, for as long as a test needs.
  void hold_at_progress(size_t count) {
    std::lock_guard lock(mutex_);
    progress_before_hold_ = count;
  }
  // Waits (a minute at most) until an operation is held; false when none came.
  bool wait_until_held() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::minutes(1), [this] { return held_; });
  }
  // Lets the held operation go on.
  void release() {
    std::lock_guard lock(mutex_);
    progress_before_hold_ = 0;
    held_ = false;
    changed_.notify_all();
  }
  std::vector<std::pair<std::string, std::string>> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> events_;
  size_t progress_before_cancel_ = 0;
  std::string cancel_at_current_;
  std::atomic<bool>* cancel_ = nullptr;
  size_t progress_before_hold_ = 0;
  bool held_ = false;
  std::condition_variable changed_;
};

// The shared state and outside world a command sees, all replaced: a base for fixtures.
struct BackendDoubles {
  std::atomic<bool> cancel{false};
  Startup startup;
  RecordingEventSink events;
  RecordingOpener opener;
  FakeClock clock;
  CommandContext context{cancel, startup, events, opener, clock, std::nullopt};
};

// Calls `name` through `dispatcher`; its answer arrives in the future.
inline std::future<CommandOutcome> start_call(Dispatcher& dispatcher, std::string_view name,
                                              const Json& args) {
  auto answer = std::make_shared<std::promise<CommandOutcome>>();
  auto future = answer->get_future();
  if (!dispatcher.dispatch_command(name, args, [answer](CommandOutcome outcome) {
        answer->set_value(std::move(outcome));
      })) {
    answer->set_value(std::unexpected("unknown command"));
  }
  return future;
}

// Calls `name` through `dispatcher` and waits for its answer, however long the work takes
// on a busy machine: a command that never answers ends as the test's time-out.
inline CommandOutcome call_and_wait(Dispatcher& dispatcher, std::string_view name,
                                    const Json& args) {
  return start_call(dispatcher, name, args).get();
}

}  // namespace morvek::app::testing
