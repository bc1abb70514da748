#include "app/single_instance.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/temp_folder.h"

namespace morvek::app {
namespace {

using namespace std::chrono_literals;

TEST(HandoverMessage, RoundTripsAndRefusesMalformedBytes) {
  const Handover handover{{"/usr/bin/Morvek", "--compress", "a b", std::string("\xFF\x00z", 3)},
                          "/home/u"};
  const std::string bytes = encode_handover(handover);
  EXPECT_EQ(decode_handover(bytes), handover);

  // Every truncation, a trailing byte, a wrong magic and an absurd count are refused.
  for (size_t cut = 0; cut < bytes.size(); ++cut) {
    EXPECT_EQ(decode_handover(bytes.substr(0, cut)), std::nullopt) << cut;
  }
  EXPECT_EQ(decode_handover(bytes + "x"), std::nullopt);
  std::string wrong_magic = bytes;
  wrong_magic[0] = 'X';
  EXPECT_EQ(decode_handover(wrong_magic), std::nullopt);
  std::string huge_count = bytes;
  huge_count[4] = huge_count[5] = huge_count[6] = huge_count[7] = '\xFF';
  EXPECT_EQ(decode_handover(huge_count), std::nullopt);
}

// Takes one waiting launch and acknowledges it, as a window that runs it does.
std::optional<Handover> take_launch(InstanceServer& server) {
  auto pending = server.accept_launch();
  if (!pending || !pending->acknowledge()) return std::nullopt;
  return pending->launch();
}

// Serves `server` on a thread until one launch arrived.
std::future<std::optional<Handover>> serve_one(InstanceServer& server) {
  return std::async(std::launch::async, [&server] {
    for (int i = 0; i < 500; ++i) {
      if (auto launch = take_launch(server)) return launch;
      std::this_thread::sleep_for(10ms);
    }
    return std::optional<Handover>();
  });
}

TEST(ClaimInstance, FirstListensLaterOnesHandOver) {
  morvek::testing::TempFolder temp;
  const auto socket = temp / "app.sock";
  InstanceClaim first = claim_instance(socket, {{"Morvek"}, "/"});
  ASSERT_TRUE(first.server);
  EXPECT_FALSE(first.handed_over);

  auto received = serve_one(*first.server);
  const Handover later{{"Morvek", "--open", "x.zip"}, "/home/u"};
  InstanceClaim second = claim_instance(socket, later);
  EXPECT_TRUE(second.handed_over);
  EXPECT_FALSE(second.server);
  EXPECT_EQ(received.get(), later);
}

TEST(ClaimInstance, ALaterLaunchWaitsForAnInstanceStillStartingUp) {
  morvek::testing::TempFolder temp;
  const auto socket = temp / "app.sock";
  InstanceClaim first = claim_instance(socket, {{"Morvek"}, "/"});
  ASSERT_TRUE(first.server);
  const Handover later{{"Morvek", "--compress-zip", "b.txt"}, "/home/u"};
  auto second = std::async(std::launch::async, [&] { return claim_instance(socket, later); });
  // The launch is waiting on the listener; the instance only takes it once its window is up,
  // here well after the few seconds a hand-over once waited for.
  pollfd waiting{first.server->fd(), POLLIN, 0};
  ASSERT_EQ(poll(&waiting, 1, 60000), 1);
  std::this_thread::sleep_for(kHandoverDeadline * 3);
  EXPECT_EQ(take_launch(*first.server), later);
  const InstanceClaim claim = second.get();
  EXPECT_TRUE(claim.handed_over);
  EXPECT_FALSE(claim.server);
}

TEST(ClaimInstance, StaleSocketOfADeadInstanceIsReplaced) {
  morvek::testing::TempFolder temp;
  const auto socket = temp / "app.sock";
  // A crashed instance leaves its socket file behind but no lock holder.
  morvek::testing::write_file(socket, "stale");
  InstanceClaim next = claim_instance(socket, {{"Morvek"}, "/"});
  ASSERT_TRUE(next.server);
  auto received = serve_one(*next.server);
  EXPECT_TRUE(claim_instance(socket, {{"Morvek", "a"}, "/"}).handed_over);
  EXPECT_TRUE(received.get());
}

TEST(ClaimInstance, UnreachableHolderOfTheLockMeansRunAlone) {
  morvek::testing::TempFolder temp;
  const auto socket = temp / "app.sock";
  InstanceClaim first = claim_instance(socket, {{"Morvek"}, "/"});
  ASSERT_TRUE(first.server);
  std::filesystem::remove(socket);  // the listener vanished, the lock is still held
  InstanceClaim second = claim_instance(socket, {{"Morvek"}, "/"}, 200ms);
  EXPECT_FALSE(second.handed_over);
  EXPECT_FALSE(second.server);
}

TEST(InstanceServer, GarbageFromAClientIsDropped) {
  morvek::testing::TempFolder temp;
  const auto socket = temp / "app.sock";
  InstanceClaim first = claim_instance(socket, {{"Morvek"}, "/"});
  ASSERT_TRUE(first.server);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, socket.c_str());
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  const char garbage[] = "\x08\x00\x00\x00JUNKJUNK";
  ASSERT_EQ(write(fd, garbage, 12), 12);
  std::optional<Handover> got;
  for (int i = 0; i < 100; ++i) {
    got = take_launch(*first.server);
    if (got) break;
    char probe;
    if (recv(fd, &probe, 1, MSG_DONTWAIT) == 0) break;  // the server hung up on us
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(got, std::nullopt);
  close(fd);
}

int connect_to(const std::filesystem::path& socket) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, socket.c_str());
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Sends the start of a hand-over one byte every `pause` until the server hangs up; the
// time from connecting to noticing that.
std::chrono::milliseconds trickle_until_dropped(int fd, std::chrono::milliseconds pause) {
  const auto start = std::chrono::steady_clock::now();
  const std::string start_of_message = std::string("\x40\0\0\0", 4) + "MVK1";
  for (size_t i = 0; i < 200; ++i) {
    const char byte = start_of_message[i % start_of_message.size()];
    if (send(fd, &byte, 1, MSG_NOSIGNAL) != 1) break;
    std::this_thread::sleep_for(pause);
  }
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start);
}

TEST(LaunchListener, OneDeadlinePerConnectionThenTheNextLaunch) {
  morvek::testing::TempFolder temp;
  const auto socket = temp / "app.sock";
  InstanceClaim first = claim_instance(socket, {{"Morvek"}, "/"});
  ASSERT_TRUE(first.server);
  std::mutex mutex;
  std::vector<Handover> delivered;
  LaunchListener listener(*first.server, [&](PendingLaunch launch) {
    std::lock_guard lock(mutex);
    delivered.push_back(launch.launch());
    launch.acknowledge();
  });

  // Each byte comes well within any per-read timeout; the whole message never comes.
  const int fd = connect_to(socket);
  ASSERT_GE(fd, 0);
  const auto dropped_after = trickle_until_dropped(fd, 150ms);
  close(fd);
  EXPECT_GE(dropped_after, kHandoverDeadline - 100ms);
  EXPECT_LT(dropped_after, kHandoverDeadline + 3s);

  const Handover later{{"Morvek", "--open", "/x/a.zip"}, "/x"};
  EXPECT_TRUE(claim_instance(socket, later, 20s).handed_over);
  // Acknowledged only once it was handed on.
  std::lock_guard lock(mutex);
  EXPECT_EQ(delivered, std::vector<Handover>{later});
}

TEST(LaunchListener, StopsAtOnceWhileAConnectionIsBeingRead) {
  morvek::testing::TempFolder temp;
  const auto socket = temp / "app.sock";
  InstanceClaim first = claim_instance(socket, {{"Morvek"}, "/"});
  ASSERT_TRUE(first.server);
  auto listener = std::make_unique<LaunchListener>(*first.server, [](PendingLaunch) {});
  const int fd = connect_to(socket);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(send(fd, "\x40", 1, MSG_NOSIGNAL), 1);
  std::this_thread::sleep_for(100ms);  // the listener is now waiting for the rest
  const auto start = std::chrono::steady_clock::now();
  listener.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, kHandoverDeadline / 2);
  close(fd);
}

// The window's thread as a test holds it: what the reception posts waits until the test
// runs it, or drops it unrun.
class HeldWindowThread {
 public:
  LaunchReception::Post post() {
    return [this](std::function<void()> task) {
      std::lock_guard lock(mutex_);
      tasks_.push_back(std::move(task));
      posted_.notify_all();
    };
  }
  // Waits until a launch read whole waits for the window's thread.
  bool wait_for_task() {
    std::unique_lock lock(mutex_);
    return posted_.wait_for(lock, 60s, [this] { return !tasks_.empty(); });
  }
  void run_tasks() {
    for (auto& task : take()) task();
  }
  void drop_tasks() { take(); }

 private:
  std::vector<std::function<void()>> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(tasks_, {});
  }
  std::mutex mutex_;
  std::condition_variable posted_;
  std::vector<std::function<void()>> tasks_;
};

// Where a later launch meets the running window as it closes, and how the launch ends.
enum class Meets {
  kTakenBeforeTheClose,     // handed to the window, then the window decides to close
  kReadWhenTheCloseCame,    // read whole, waiting for the window's thread at the decision
  kReadWhenTheProcessEnds,  // the same, and the window's thread never runs again
  kBehindASlowLaunch,       // waiting on the socket behind another launch being read
  kAfterTheClose,           // connecting once the window decided to close
};

struct HandoverAtCloseCase {
  const char* name;
  Meets meets;
  bool run_by_the_window;  // else the launch becomes the first instance itself
};

const HandoverAtCloseCase kHandoverAtClose[] = {
    {"taken before the close", Meets::kTakenBeforeTheClose, true},
    {"read when the close came", Meets::kReadWhenTheCloseCame, false},
    {"read when the process ends", Meets::kReadWhenTheProcessEnds, false},
    {"behind a slow launch", Meets::kBehindASlowLaunch, false},
    {"after the close", Meets::kAfterTheClose, false},
};

// Whatever the moment, a launch is either taken (and acknowledged) by the running window or
// becomes a window of its own, never both and never neither.
TEST(LaunchReception, ALaunchAtTheCloseRunsInExactlyOneWindow) {
  for (const HandoverAtCloseCase& c : kHandoverAtClose) {
    SCOPED_TRACE(c.name);
    morvek::testing::TempFolder temp;
    const auto socket = temp / "app.sock";
    InstanceClaim first = claim_instance(socket, {{"Morvek"}, "/"});
    ASSERT_TRUE(first.server);
    const int listen_fd = first.server->fd();
    HeldWindowThread window;
    std::vector<Handover> taken;
    auto reception = std::make_unique<LaunchReception>(
        std::move(*first.server), window.post(),
        [&taken](const Handover& launch) { taken.push_back(launch); });

    int slow = -1;
    if (c.meets == Meets::kBehindASlowLaunch) {
      slow = connect_to(socket);
      ASSERT_GE(slow, 0);
      ASSERT_EQ(send(slow, "\x40", 1, MSG_NOSIGNAL), 1);
      // Once the listener took it, nothing waits on the listening socket until ours.
      pollfd waiting{listen_fd, POLLIN, 0};
      while (poll(&waiting, 1, 0) == 1) std::this_thread::sleep_for(1ms);
    }
    if (c.meets == Meets::kAfterTheClose) reception->stop();

    const Handover later{{"Morvek", "--extract-here", "/x/dos.zip"}, "/x"};
    auto launcher = std::async(std::launch::async, [&] { return claim_instance(socket, later, 20s); });
    switch (c.meets) {
      case Meets::kTakenBeforeTheClose:
        ASSERT_TRUE(window.wait_for_task());
        window.run_tasks();
        reception->stop();
        break;
      case Meets::kReadWhenTheCloseCame:
        ASSERT_TRUE(window.wait_for_task());
        reception->stop();
        window.run_tasks();
        break;
      case Meets::kReadWhenTheProcessEnds:
        ASSERT_TRUE(window.wait_for_task());
        reception.reset();
        window.drop_tasks();
        break;
      case Meets::kBehindASlowLaunch: {
        // The listener is reading the slow one; ours waits on the listening socket.
        pollfd waiting{listen_fd, POLLIN, 0};
        ASSERT_EQ(poll(&waiting, 1, 60000), 1);
        reception->stop();
        // Only on a machine so slow that the listener gave the slow one up and read ours.
        window.drop_tasks();
        break;
      }
      case Meets::kAfterTheClose:
        break;
    }
    InstanceClaim claim = launcher.get();
    EXPECT_EQ(claim.handed_over, c.run_by_the_window);
    EXPECT_EQ(claim.server.has_value(), !c.run_by_the_window);
    EXPECT_EQ(taken, c.run_by_the_window ? std::vector<Handover>{later} : std::vector<Handover>{});
    if (claim.server) {
      // The launch listens in its turn: the next one is handed to it.
      auto received = serve_one(*claim.server);
      EXPECT_TRUE(claim_instance(socket, {{"Morvek", "b"}, "/"}, 20s).handed_over);
      EXPECT_EQ(received.get(), (Handover{{"Morvek", "b"}, "/"}));
    }
    if (slow >= 0) close(slow);
  }
}

// A runtime folder whose path is longer than a socket address holds.
TEST(ClaimInstance, AFolderPathLongerThanASocketAddressKeepsTheSingleInstance) {
  morvek::testing::TempFolder temp;
  std::filesystem::path folder = temp.path();
  while (folder.native().size() < 200) folder /= "carpeta-de-ejecucion";
  std::filesystem::create_directories(folder);
  std::filesystem::permissions(folder, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::replace);
  setenv("XDG_RUNTIME_DIR", folder.c_str(), 1);
  const auto socket = instance_socket_path("app.morvek.zelvar");
  unsetenv("XDG_RUNTIME_DIR");
  ASSERT_TRUE(socket);
  ASSERT_EQ(socket->parent_path(), folder);
  ASSERT_GT(socket->native().size(), sizeof(sockaddr_un::sun_path));

  InstanceClaim first = claim_instance(*socket, {{"Morvek"}, "/"});
  ASSERT_TRUE(first.server);
  EXPECT_TRUE(std::filesystem::is_socket(*socket));
  auto received = serve_one(*first.server);
  const Handover later{{"Morvek", "--compress-zip", "b.txt"}, "/home/u"};
  const InstanceClaim second = claim_instance(*socket, later, 20s);
  EXPECT_TRUE(second.handed_over);
  EXPECT_FALSE(second.server);
  EXPECT_EQ(received.get(), later);
  // Closing removes the socket there, and the next launch is the first again.
  first.server->close();
  EXPECT_FALSE(std::filesystem::exists(*socket));
  EXPECT_TRUE(claim_instance(*socket, later).server);
}

TEST(InstanceSocketPath, PrivateRuntimeFolderOrPrivateTemp) {
  morvek::testing::TempFolder temp;
  std::filesystem::permissions(temp.path(), std::filesystem::perms::owner_all);
  setenv("XDG_RUNTIME_DIR", temp.path().c_str(), 1);
  EXPECT_EQ(instance_socket_path("app.morvek").value(), temp / "app.morvek.sock");
  std::filesystem::permissions(temp.path(), std::filesystem::perms::others_read,
                               std::filesystem::perm_options::add);
  const auto fallback = instance_socket_path("app.morvek");
  ASSERT_TRUE(fallback);
  EXPECT_NE(fallback->parent_path(), temp.path());
  unsetenv("XDG_RUNTIME_DIR");
}

}  // namespace
}  // namespace morvek::app
