#include "shellext/main_program.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <vector>

#include "shellext/module.h"

extern char** environ;

namespace shellext {
namespace {

constexpr const char* kProgramNames[] = {"Morvek", "zelvar-archivos"};

bool is_regular_file(const std::string& path) {
  struct stat info{};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// The folder part of `path` ("/a/b" -> "/a", "/a" -> "/"); none for "/" itself.
std::optional<std::string> folder_of(const std::string& path) {
  std::string::size_type end = path.find_last_not_of('/');
  if (end == std::string::npos) return std::nullopt;
  const std::string::size_type slash = path.rfind('/', end);
  if (slash == std::string::npos) return std::nullopt;
  end = path.find_last_not_of('/', slash);
  return end == std::string::npos ? std::string("/") : path.substr(0, end + 1);
}

// Closes every descriptor above 2 in a child that has not yet run anything: only calls
// that are safe between fork and exec.
void close_inherited_descriptors() {
  if (::close_range(3, UINT_MAX, 0) == 0) return;
  rlimit limit{};
  rlim_t last = 65536;
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
      limit.rlim_cur < last) {
    last = limit.rlim_cur;
  }
  for (rlim_t fd = 3; fd < last; ++fd) ::close(static_cast<int>(fd));
}

}  // namespace

std::optional<std::string> find_main_program() {
  const std::string& library = module_path();
  std::vector<std::string> folders;
  if (const auto folder = folder_of(library)) {
    folders.push_back(*folder);
    if (const auto above = folder_of(*folder)) folders.push_back(*above);
  }
  for (const std::string& folder : folders) {
    for (const char* name : kProgramNames) {
      const std::string candidate = (folder == "/" ? folder : folder + "/") + name;
      if (is_regular_file(candidate)) return candidate;
    }
  }
  return std::nullopt;
}

bool start_detached(const std::string& program, std::span<const std::string> args) {
  // Everything the children need is built before the fork: after it, in a host with
  // threads, only async-signal-safe calls are allowed.
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  char** const environment = environ;

  // No host signal handler may run in the children before exec.
  sigset_t all;
  sigset_t caller;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &caller);
  const pid_t middle = ::fork();
  if (middle == 0) {
    close_inherited_descriptors();
    // The program is the middle child's child; once the middle one ends it belongs to
    // the system, not to the host.
    const pid_t program_pid = ::fork();
    if (program_pid == 0) {
      pthread_sigmask(SIG_SETMASK, &caller, nullptr);
      ::execve(argv[0], argv.data(), environment);
      ::_exit(127);
    }
    ::_exit(program_pid > 0 ? 0 : 1);
  }
  pthread_sigmask(SIG_SETMASK, &caller, nullptr);
  if (middle < 0) return false;
  int status = 0;
  while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace shellext
