/*
 * Spawns a program with posix_spawnp, sends its standard output and standard error into one pipe,
 * reads that pipe to the end, then reaps the child.
 */
#include "tests/support/run_tool.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>

extern char** environ;

namespace morvek::testing {

ToolRun run_tool(const std::vector<std::string>& args,
                 const std::optional<std::filesystem::path>& dir) {
  ToolRun run;
  int pipe_fds[2];
  // Empty args or a failed pipe give back the default ToolRun, with exit_code -1 and no output.
  if (args.empty() || ::pipe2(pipe_fds, O_CLOEXEC) != 0) return run;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // Descriptors 1 and 2 share one write end, so the two streams interleave in the order they are
  // written.
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);
  if (dir) posix_spawn_file_actions_addchdir_np(&actions, dir->c_str());
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  if (spawned == 0) {
    std::array<char, 4096> buffer;
    for (;;) {
      const ssize_t n = ::read(pipe_fds[0], buffer.data(), buffer.size());
      // Reading to end of file before waitpid keeps a child that fills the pipe from blocking
      // forever.
      if (n <= 0) break;
      run.output.append(buffer.data(), static_cast<size_t>(n));
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child ended by a signal reports -1.
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  ::close(pipe_fds[0]);
  return run;
}

}  // namespace morvek::testing
