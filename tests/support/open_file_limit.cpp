/*
 * Lowers only the RLIMIT_NOFILE soft limit, keeping the saved hard limit, and the destructor puts
 * back the saved pair.
 */
#include "tests/support/open_file_limit.h"

namespace morvek::testing {

OpenFileLimit::OpenFileLimit(rlim_t descriptors) {
  ::getrlimit(RLIMIT_NOFILE, &saved_);
  rlimit limited = saved_;
  limited.rlim_cur = descriptors;
  ::setrlimit(RLIMIT_NOFILE, &limited);
}

OpenFileLimit::~OpenFileLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }

}  // namespace morvek::testing
