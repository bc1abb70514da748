// morvek-testhost: prints its base address on one line, then serves until SIGINT or
// SIGTERM.
#include <csignal>
#include <cstdio>

#include "tests/host/test_host.h"

int main() {
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  // Blocked before any thread starts, so only sigwait below receives them.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  morvek::testhost::TestHost host;
  if (!host.start()) {
    std::fprintf(stderr, "morvek-testhost: cannot listen on 127.0.0.1\n");
    return 1;
  }
  std::printf("%s\n", host.base_url().c_str());
  std::fflush(stdout);
  int signal_number = 0;
  sigwait(&stop_signals, &signal_number);
  host.stop();
  return 0;
}
