/*
 * Keeps one lock-free flag that the handler for SIGINT, SIGTERM and SIGHUP sets and stop_requested
 * reads.
 */
#include "stub/stop_signals.h"

#include <signal.h>

#include <atomic>

namespace kordel {
namespace {

std::atomic<bool> g_stop{false};
// The flag is lock-free, so storing it inside a signal handler cannot deadlock on a hidden lock.
static_assert(std::atomic<bool>::is_always_lock_free);

extern "C" void on_stop_signal(int) { g_stop.store(true); }

}  // namespace

void install_stop_handlers() {
  struct sigaction action{};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;
  for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
    ::sigaction(signal_number, &action, nullptr);
  }
  ::signal(SIGPIPE, SIG_IGN);
}

bool stop_requested() { return g_stop.load(); }

}  // namespace kordel
