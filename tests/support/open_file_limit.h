// A small descriptor table for tests: while an OpenFileLimit lives, the process may hold
// at most a given number of open descriptors (RLIMIT_NOFILE); opening more fails with
// EMFILE. The limit must be above what the process holds already.
#pragma once

#include <sys/resource.h>

namespace morvek::testing {

class OpenFileLimit {
 public:
  explicit OpenFileLimit(rlim_t descriptors);
  ~OpenFileLimit();
  OpenFileLimit(const OpenFileLimit&) = delete;
  OpenFileLimit& operator=(const OpenFileLimit&) = delete;

 private:
  rlimit saved_{};
};

}  // namespace morvek::testing
