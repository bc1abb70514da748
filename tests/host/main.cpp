// morvek-testhost: prints its base address on one line, then serves until SIGINT or
// SIGTERM. "--program <path>" names the program that registration takes as the running
// one (the built Morvek, which the elevation starts); the notices file is looked for
// beside it.
#include <csignal>
#include <cstdio>

#include <string_view>

#include "app/registration/desktop.h"
#include "tests/host/test_host.h"

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "--program") {
    morvek::app::set_running_program_for_testing(argv[2]);
  } else if (argc != 1) {
    std::fprintf(stderr, "usage: morvek-testhost [--program <path>]\n");
    return 2;
  }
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
