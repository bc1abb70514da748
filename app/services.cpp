/*
 * Supplies one shared process-wide steady clock behind the Clock interface.
 */
#include "app/services.h"

namespace morvek::app {
namespace {

class SteadyClock final : public Clock {
 public:
  TimePoint now() const override { return std::chrono::steady_clock::now(); }
};

}  // namespace

const Clock& steady_clock() {
  static const SteadyClock clock;
  return clock;
}

}  // namespace morvek::app
