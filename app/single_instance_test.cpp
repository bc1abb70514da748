#include "app/single_instance.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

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

// Serves `server` on a thread until one launch arrived.
std::future<std::optional<Handover>> serve_one(InstanceServer& server) {
  return std::async(std::launch::async, [&server] {
    for (int i = 0; i < 500; ++i) {
      if (auto launch = server.accept_launch()) return launch;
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
  EXPECT_EQ(first.server->accept_launch(), later);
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
    got = first.server->accept_launch();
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
  LaunchListener listener(*first.server, [&](Handover launch) {
    std::lock_guard lock(mutex);
    delivered.push_back(std::move(launch));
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
  // The acknowledgement goes out before the launch is handed on.
  auto arrived = [&] {
    std::lock_guard lock(mutex);
    return !delivered.empty();
  };
  for (int i = 0; i < 1000 && !arrived(); ++i) std::this_thread::sleep_for(10ms);
  std::lock_guard lock(mutex);
  EXPECT_EQ(delivered, std::vector<Handover>{later});
}

TEST(LaunchListener, StopsAtOnceWhileAConnectionIsBeingRead) {
  morvek::testing::TempFolder temp;
  const auto socket = temp / "app.sock";
  InstanceClaim first = claim_instance(socket, {{"Morvek"}, "/"});
  ASSERT_TRUE(first.server);
  auto listener = std::make_unique<LaunchListener>(*first.server, [](Handover) {});
  const int fd = connect_to(socket);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(send(fd, "\x40", 1, MSG_NOSIGNAL), 1);
  std::this_thread::sleep_for(100ms);  // the listener is now waiting for the rest
  const auto start = std::chrono::steady_clock::now();
  listener.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, kHandoverDeadline / 2);
  close(fd);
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
