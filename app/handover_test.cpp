// Two real processes: this test is the running instance; the real Morvek program is the
// later launch, which must hand its command line over and end with 0 without a display.
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include <gtest/gtest.h>

#include "app/app_config.h"
#include "app/single_instance.h"
#include "app/startup_request.h"
#include "app/test_fakes.h"
#include "tests/support/temp_folder.h"

namespace morvek::app {
namespace {

class HandoverTest : public ::testing::Test {
 protected:
  // The runtime folder both processes use.
  virtual std::filesystem::path runtime_folder() const { return temp / "run"; }

  void SetUp() override {
    const std::filesystem::path run = runtime_folder();
    std::filesystem::create_directories(run);
    std::filesystem::permissions(run, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace);
    std::filesystem::create_directories(temp / "work");
    setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    const auto socket = instance_socket_path(AppConfig().identifier);
    ASSERT_TRUE(socket);
    ASSERT_EQ(socket->parent_path(), run);
    InstanceClaim claim = claim_instance(*socket, {{"Morvek"}, "/"});
    ASSERT_TRUE(claim.server);
    server.emplace(std::move(*claim.server));
  }

  // Runs Morvek with `args` in `folder`, serving the hand-over meanwhile; its exit code.
  int launch(std::vector<std::string> args, const std::filesystem::path& folder) {
    const pid_t child = fork();
    if (child == 0) {
      std::vector<char*> argv = {const_cast<char*>(MORVEK_PROGRAM)};
      for (auto& arg : args) argv.push_back(arg.data());
      argv.push_back(nullptr);
      if (chdir(folder.c_str()) != 0) _exit(120);
      execv(argv[0], argv.data());
      _exit(127);
    }
    int status = 0;
    // A start-up of the real program on a busy machine can take seconds: the bound is only
    // there so that a program that never ends fails the test instead of hanging it.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < give_up) {
      pollfd entry{server->fd(), POLLIN, 0};
      if (poll(&entry, 1, 10) > 0) {
        while (auto pending = server->accept_launch()) {
          on_second_instance(pending->launch().args, pending->launch().working_folder, startup,
                             events);
          pending->acknowledge();
        }
      }
      if (waitpid(child, &status, WNOHANG) == child) {
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
    }
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    return -1;
  }

  morvek::testing::TempFolder temp;
  std::optional<InstanceServer> server;
  Startup startup;
  testing::RecordingEventSink events;
};

TEST_F(HandoverTest, LaterLaunchesReachTheRunningInstanceExactlyOnce) {
  EXPECT_EQ(launch({"--compress", "notas.txt", "--Open"}, temp / "work"), 0);
  EXPECT_TRUE(events.events().empty());
  const auto queued = startup.take();
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0], (StartupRequest{"compress", {(temp / "work" / "notas.txt").string()}}));

  EXPECT_EQ(launch({"--extract-here", "/x/b.zip"}, temp.path()), 0);
  EXPECT_EQ(launch({"--open"}, temp.path()), 0);  // no paths: no request, but the page hears of it
  const auto emitted = events.events();
  ASSERT_EQ(emitted.size(), 2u);
  EXPECT_EQ(emitted[0].first, "cli");
  EXPECT_EQ(emitted[0].second, R"({"action":"extract-here","paths":["/x/b.zip"]})");
  EXPECT_EQ(emitted[1].first, "cli-plain");
  EXPECT_EQ(emitted[1].second, "null");
  EXPECT_TRUE(startup.take().empty());
}

TEST_F(HandoverTest, MaintenanceVerbEndsBeforeAnyHandOver) {
  EXPECT_EQ(launch({"--register"}, temp.path()), 1);
  EXPECT_TRUE(startup.take().empty());
  EXPECT_TRUE(events.events().empty());
}

// A runtime folder of about 200 characters: longer than a socket address holds.
class LongRuntimeFolderTest : public HandoverTest {
 protected:
  std::filesystem::path runtime_folder() const override {
    std::filesystem::path folder = temp / "run";
    while (folder.native().size() < 200) folder /= "sesion-de-usuario";
    return folder;
  }
};

TEST_F(LongRuntimeFolderTest, ALaterLaunchStillReachesTheRunningInstance) {
  ASSERT_GT(runtime_folder().native().size(), 108u);
  EXPECT_EQ(launch({"--compress-zip", "a.txt"}, temp / "work"), 0);
  EXPECT_EQ(launch({"--compress-zip", "b.txt"}, temp / "work"), 0);
  const auto queued = startup.take();
  ASSERT_EQ(queued.size(), 2u);
  EXPECT_EQ(queued[1], (StartupRequest{"compress-zip", {(temp / "work" / "b.txt").string()}}));
}

}  // namespace
}  // namespace morvek::app
