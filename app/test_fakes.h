// Stand-ins for the outside world in the backend's tests.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "app/dispatcher.h"
#include "app/recording_opener.h"
#include "app/services.h"

namespace morvek::app::testing {

// A clock that moves only when told to.
class FakeClock final : public Clock {
 public:
  TimePoint now() const override {
    std::lock_guard lock(mutex_);
    return now_;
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
  TimePoint now_{std::chrono::hours(1)};
};

// Keeps every event with its payload as compact JSON text.
class RecordingEventSink final : public EventSink {
 public:
  void emit(std::string_view event, const Json& payload) override {
    std::lock_guard lock(mutex_);
    events_.emplace_back(std::string(event), dump_compact(payload));
  }
  std::vector<std::pair<std::string, std::string>> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> events_;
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

}  // namespace morvek::app::testing
