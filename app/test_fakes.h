// Stand-ins for the outside world in the backend's tests.
#pragma once

#include <atomic>
#include <chrono>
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
    std::lock_guard lock(mutex_);
    events_.emplace_back(std::string(event), dump_compact(payload));
    if (cancel_ && event == "progress" && --progress_before_cancel_ == 0) cancel_->store(true);
  }
  // Sets `flag` when the `count`th "progress" event arrives, as a person pressing cancel.
  void cancel_at_progress(size_t count, std::atomic<bool>& flag) {
    std::lock_guard lock(mutex_);
    progress_before_cancel_ = count;
    cancel_ = &flag;
  }
  std::vector<std::pair<std::string, std::string>> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> events_;
  size_t progress_before_cancel_ = 0;
  std::atomic<bool>* cancel_ = nullptr;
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

// Calls `name` through `dispatcher` and waits for its answer (a minute at most).
inline CommandOutcome call_and_wait(Dispatcher& dispatcher, std::string_view name,
                                    const Json& args) {
  auto answer = std::make_shared<std::promise<CommandOutcome>>();
  auto future = answer->get_future();
  if (!dispatcher.dispatch_command(name, args, [answer](CommandOutcome outcome) {
        answer->set_value(std::move(outcome));
      })) {
    return std::unexpected("unknown command");
  }
  if (future.wait_for(std::chrono::minutes(1)) != std::future_status::ready) {
    return std::unexpected("no answer");
  }
  return future.get();
}

}  // namespace morvek::app::testing
