/*
 * Starts a program through posix_spawn with standard input from /dev/null and standard output and
 * error on two pipes. It then reads both pipes with poll until each reaches end of file, and
 * finally reaps the child with waitpid. Pipe and SpawnActions are scope guards, so every early
 * return closes the descriptors and destroys the file actions.
 */
#include "platform/process_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace morvek::platform {
namespace {

class Pipe {
 public:
  Pipe() {
    // On failure both ends are marked -1, so ok() reports false and the destructor closes nothing.
    // O_CLOEXEC keeps these descriptors from leaking into programs started elsewhere.
    if (::pipe2(fds_, O_CLOEXEC) != 0) fds_[0] = fds_[1] = -1;
  }
  ~Pipe() {
    close_read();
    close_write();
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  bool ok() const { return fds_[0] >= 0; }
  int read_end() const { return fds_[0]; }
  int write_end() const { return fds_[1]; }
  void close_read() { close_fd(fds_[0]); }
  void close_write() { close_fd(fds_[1]); }

 private:
  static void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  int fds_[2];
};

class SpawnActions {
 public:
  SpawnActions() { ::posix_spawn_file_actions_init(&actions_); }
  ~SpawnActions() { ::posix_spawn_file_actions_destroy(&actions_); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

}  // namespace

std::expected<ProcessOutput, IoError> run_process(const std::vector<std::string>& args) {
  if (args.empty()) return std::unexpected(IoError::from_errno(EINVAL));
  Pipe out;
  Pipe err;
  if (!out.ok() || !err.ok()) return std::unexpected(IoError::from_errno(errno));

  SpawnActions actions;
  int failed = ::posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
  if (failed == 0) failed = ::posix_spawn_file_actions_adddup2(actions.get(), out.write_end(), 1);
  if (failed == 0) failed = ::posix_spawn_file_actions_adddup2(actions.get(), err.write_end(), 2);
  // Whatever else this process holds open stays out of the child.
  if (failed == 0) failed = ::posix_spawn_file_actions_addclosefrom_np(actions.get(), 3);
  if (failed != 0) return std::unexpected(IoError::from_errno(failed));

  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  // A name without '/' is searched on PATH; any other name is used as a file path as given.
  const int spawned = args[0].find('/') == std::string::npos
                          ? ::posix_spawnp(&pid, argv[0], actions.get(), nullptr, argv.data(), environ)
                          : ::posix_spawn(&pid, argv[0], actions.get(), nullptr, argv.data(), environ);
  if (spawned != 0) return std::unexpected(IoError::from_errno(spawned));
  // The parent's copies of the write ends must close here. Otherwise the pipes never report end of
  // file, and the loop below would wait forever after the child exits.
  out.close_write();
  err.close_write();

  ProcessOutput result;
  pollfd fds[2] = {{out.read_end(), POLLIN, 0}, {err.read_end(), POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_pipes = 2;
  char buffer[65536];
  while (open_pipes > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
      if (got > 0) {
        sinks[i]->append(buffer, static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        fds[i].fd = -1;  // ended; the Pipe closes it
        --open_pipes;
      }
    }
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(IoError::from_errno(errno));
  }
  // A signal-ended child reports 128 plus the signal number, so kill -9 gives 137.
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

}  // namespace morvek::platform
