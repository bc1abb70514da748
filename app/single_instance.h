// The single-instance hand-over. The first launch of Morvek listens on a Unix socket named
// after the application identifier; a later launch finds it there, sends its argument
// list and working folder, and ends. Only processes of the same user are listened to, and
// a later launch only talks to a listener of its own user.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace morvek::app {

// One later launch as it reaches the running instance.
struct Handover {
  std::vector<std::string> args;  // its whole command line, program path first
  std::filesystem::path working_folder;

  friend bool operator==(const Handover&, const Handover&) = default;
};

// The socket for `app_id`: in $XDG_RUNTIME_DIR when that is a folder of this user with no
// access for others, else in Morvek's private temporary folder. The path may be longer
// than a socket address holds: the socket is reached through its folder's descriptor.
std::expected<std::filesystem::path, std::string> instance_socket_path(std::string_view app_id);

struct InstanceClaim;
InstanceClaim claim_instance(const std::filesystem::path& socket_path, const Handover& mine,
                             std::chrono::milliseconds patience);

// A later launch read whole from its connection and not answered yet. Acknowledging it
// tells its launcher that the running window has it; dropped unanswered (destroyed without
// acknowledge()), it leaves the launcher to become a window of its own. Move-only.
class PendingLaunch {
 public:
  PendingLaunch(PendingLaunch&& other) noexcept;
  PendingLaunch& operator=(PendingLaunch&&) = delete;
  PendingLaunch(const PendingLaunch&) = delete;
  ~PendingLaunch();

  const Handover& launch() const { return launch_; }
  // Answers the launcher that its launch was taken, and hangs up. False when the answer
  // could not be sent (the launcher is gone).
  bool acknowledge();

 private:
  friend class InstanceServer;
  PendingLaunch(int fd, Handover launch) : fd_(fd), launch_(std::move(launch)) {}

  int fd_;
  Handover launch_;
};

// The running instance's listener. Move-only; closing it removes the socket and releases
// the lock, so the next launch becomes the first instance.
class InstanceServer {
 public:
  InstanceServer(InstanceServer&& other) noexcept;
  InstanceServer& operator=(InstanceServer&&) = delete;
  InstanceServer(const InstanceServer&) = delete;
  ~InstanceServer() { close(); }

  // The listening socket, non-blocking; readable when a launch is waiting.
  int fd() const { return listen_fd_; }

  // Takes one waiting launch, if any, without blocking on the listener: reads its message
  // within kHandoverDeadline from the connection (a slow sender is given up then, or as
  // soon as `stop_fd` becomes readable) and returns it unanswered. None when nothing
  // waits, the sender is another user, too slow, or the message is malformed.
  std::optional<PendingLaunch> accept_launch(int stop_fd = -1);

  // Stops listening for good: the socket is removed, then closed (launches waiting on it
  // are refused), then the lock is released. Idempotent.
  void close();

 private:
  friend InstanceClaim claim_instance(const std::filesystem::path&, const Handover&,
                                      std::chrono::milliseconds);
  InstanceServer(int folder_fd, std::string name, int listen_fd, int lock_fd)
      : folder_fd_(folder_fd), name_(std::move(name)), listen_fd_(listen_fd), lock_fd_(lock_fd) {}

  int folder_fd_;     // the socket's folder, opened once
  std::string name_;  // the socket's name in it
  int listen_fd_;
  int lock_fd_;
};

// How long a later launch may take to deliver its whole message.
inline constexpr std::chrono::milliseconds kHandoverDeadline{2000};

// How long a later launch that reached the running instance waits for its acknowledgement.
// The instance takes launches only once its window is up, which a loaded machine can delay
// by many seconds; a launch that gave up earlier would open a window of its own for work
// the user meant for the first one.
inline constexpr std::chrono::milliseconds kAcknowledgementWait{30000};

// Takes the launches that reach `server` on a thread of its own, one connection at a
// time, so a sender that trickles its bytes never holds up the window's thread; hands each
// complete launch, unanswered, to `deliver` on that thread. Destroying it stops the thread
// at once (a connection being read is dropped). `server` outlives it.
class LaunchListener {
 public:
  LaunchListener(InstanceServer& server, std::function<void(PendingLaunch)> deliver);
  ~LaunchListener();
  LaunchListener(const LaunchListener&) = delete;
  LaunchListener& operator=(const LaunchListener&) = delete;

 private:
  void run();

  InstanceServer& server_;
  std::function<void(PendingLaunch)> deliver_;
  int wake_[2] = {-1, -1};
  std::thread thread_;
};

// The running instance's reception of later launches, for the window's thread. Each launch
// is read on a listener thread and carried to the window's thread by `post`; there it is
// acknowledged and given to `take` in one step, so an acknowledged launch is always in the
// hands of a window that will run it. Once the window has decided to close (stop()), no
// launch is acknowledged any more: one still on its way is dropped unanswered, and its
// launcher, like every later one, finds no instance and becomes a window of its own.
class LaunchReception {
 public:
  // Runs a task on the window's thread, later; a task never run is destroyed unrun.
  using Post = std::function<void(std::function<void()>)>;

  LaunchReception(InstanceServer server, Post post, std::function<void(const Handover&)> take);
  ~LaunchReception() { stop(); }
  LaunchReception(const LaunchReception&) = delete;
  LaunchReception& operator=(const LaunchReception&) = delete;

  // Window thread. Stops taking launches for good: the listener stops, then the server
  // closes (socket removed, lock released). Idempotent.
  void stop();

 private:
  struct Door {
    std::function<void(const Handover&)> take;
    bool open = true;  // window thread only
  };
  std::shared_ptr<Door> door_;
  InstanceServer server_;
  std::unique_ptr<LaunchListener> listener_;
};

struct InstanceClaim {
  // Set when this process is the first instance and listens for later launches.
  std::optional<InstanceServer> server;
  // True when a running instance took `mine`: this process should end with 0.
  bool handed_over = false;
};

// Becomes the first instance, or hands `mine` to the running one. A lock file beside the
// socket decides who is first, so two launches at once never both listen. A running
// instance that does not acknowledge `mine` is closing: it releases the lock once it stops
// listening, and this launch tries again until it holds the lock itself. When a running
// instance holds the lock but cannot be reached within `patience`, neither happens and the
// caller runs as a first instance without hand-over.
InstanceClaim claim_instance(const std::filesystem::path& socket_path, const Handover& mine,
                             std::chrono::milliseconds patience = std::chrono::seconds(3));

// The wire form of a hand-over and its reader, which refuses anything malformed or larger
// than its limits. Exposed for tests.
std::string encode_handover(const Handover& handover);
std::optional<Handover> decode_handover(std::string_view bytes);

}  // namespace morvek::app
