#include "app/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/temp_dir.h"

namespace morvek::app {
namespace {

constexpr std::string_view kMagic = "MVK1";
constexpr size_t kMaxMessage = 1 << 20;
constexpr uint32_t kMaxStrings = 16384;
constexpr int kIoTimeoutMs = 2000;  // a later launch's wait for each step of its own send
constexpr char kAck = 1;

void put_u32(std::string& out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

bool get_u32(std::string_view& in, uint32_t& value) {
  if (in.size() < 4) return false;
  value = 0;
  for (int i = 0; i < 4; ++i) value |= uint32_t{static_cast<uint8_t>(in[i])} << (8 * i);
  in.remove_prefix(4);
  return true;
}

// The address of `name` in the folder open as `folder_fd`, through the descriptor's entry
// in /proc: it fits whatever the folder's path is, and reaches the folder that was opened
// even if its path now names another.
bool socket_address(int folder_fd, const std::string& name, sockaddr_un& address) {
  const std::string text = "/proc/self/fd/" + std::to_string(folder_fd) + "/" + name;
  if (text.size() >= sizeof(address.sun_path)) return false;
  std::memset(&address, 0, sizeof(address));
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return true;
}

// The socket's folder, opened once for every later step; -1 when it cannot be.
int open_folder(const std::filesystem::path& socket_path) {
  const std::filesystem::path folder = socket_path.parent_path();
  return open(folder.empty() ? "." : folder.c_str(),
              O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

bool peer_is_same_user(int fd) {
  ucred credentials{};
  socklen_t length = sizeof(credentials);
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return false;
  return credentials.uid == getuid();
}

// Waits for `events` on `fd` until `deadline_ms` from now; false on timeout or error.
bool wait_for(int fd, short events, int timeout_ms) {
  pollfd entry{fd, events, 0};
  for (;;) {
    const int ready = poll(&entry, 1, timeout_ms);
    if (ready > 0) return true;
    if (ready == 0 || errno != EINTR) return false;
  }
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    if (!wait_for(fd, POLLOUT, kIoTimeoutMs)) return false;
    const ssize_t written = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (written < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(written));
  }
  return true;
}

using Deadline = std::chrono::steady_clock::time_point;

// Waits for `events` on `fd` until `deadline`; false on timeout, error, or when `stop_fd`
// (if any) becomes readable.
bool wait_until(int fd, short events, Deadline deadline, int stop_fd) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd entries[2] = {{fd, events, 0}, {stop_fd, POLLIN, 0}};
    const int ready = poll(entries, stop_fd >= 0 ? 2 : 1, static_cast<int>(left.count()) + 1);
    if (ready < 0 && errno != EINTR) return false;
    if (ready > 0) return entries[0].revents != 0 && (stop_fd < 0 || entries[1].revents == 0);
  }
}

// Reads `size` bytes before `deadline`: one deadline for the whole message, however the
// sender spreads its bytes.
bool read_before(int fd, char* out, size_t size, Deadline deadline, int stop_fd) {
  while (size > 0) {
    if (!wait_until(fd, POLLIN, deadline, stop_fd)) return false;
    const ssize_t got = recv(fd, out, size, MSG_DONTWAIT);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;
    }
    if (got == 0) return false;
    out += got;
    size -= static_cast<size_t>(got);
  }
  return true;
}

bool is_private_folder(const char* folder) {
  struct stat info{};
  if (folder == nullptr || *folder != '/' || lstat(folder, &info) != 0) return false;
  return S_ISDIR(info.st_mode) && info.st_uid == getuid() && (info.st_mode & 077) == 0;
}

// Connects to the running instance and hands `mine` over; true once it acknowledged.
bool hand_over(int folder_fd, const std::string& name, const Handover& mine) {
  sockaddr_un address{};
  if (!socket_address(folder_fd, name, address)) return false;
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool done = false;
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
      peer_is_same_user(fd)) {
    const std::string message = encode_handover(mine);
    std::string framed;
    put_u32(framed, static_cast<uint32_t>(message.size()));
    framed += message;
    char ack = 0;
    // The running instance may still be starting, and it reads one launch at a time: ours
    // may also wait behind a slow one for up to a whole hand-over deadline.
    const auto ack_wait = kAcknowledgementWait + kHandoverDeadline;
    done = write_all(fd, framed) &&
           read_before(fd, &ack, 1, std::chrono::steady_clock::now() + ack_wait, -1) &&
           ack == kAck;
  }
  close(fd);
  return done;
}

// Listens on `name` in `folder_fd`, whose lock this process holds; -1 when it cannot.
int listen_on(int folder_fd, const std::string& name) {
  sockaddr_un address{};
  if (!socket_address(folder_fd, name, address)) return -1;
  const int listen_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listen_fd < 0) return -1;
  unlinkat(folder_fd, name.c_str(), 0);  // left behind by an instance that died; we hold the lock
  const mode_t old_mask = umask(077);
  const bool listening =
      bind(listen_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
      listen(listen_fd, 16) == 0;
  umask(old_mask);
  if (listening) return listen_fd;
  close(listen_fd);
  return -1;
}

}  // namespace

std::string encode_handover(const Handover& handover) {
  std::string out(kMagic);
  put_u32(out, static_cast<uint32_t>(handover.args.size() + 1));
  auto put_string = [&out](std::string_view text) {
    put_u32(out, static_cast<uint32_t>(text.size()));
    out += text;
  };
  put_string(handover.working_folder.native());
  for (const std::string& arg : handover.args) put_string(arg);
  return out;
}

std::optional<Handover> decode_handover(std::string_view bytes) {
  if (bytes.size() > kMaxMessage || !bytes.starts_with(kMagic)) return std::nullopt;
  bytes.remove_prefix(kMagic.size());
  uint32_t count = 0;
  if (!get_u32(bytes, count) || count == 0 || count > kMaxStrings) return std::nullopt;
  Handover handover;
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t length = 0;
    if (!get_u32(bytes, length) || length > bytes.size()) return std::nullopt;
    std::string text(bytes.substr(0, length));
    bytes.remove_prefix(length);
    if (i == 0) {
      handover.working_folder = std::move(text);
    } else {
      handover.args.push_back(std::move(text));
    }
  }
  if (!bytes.empty()) return std::nullopt;
  return handover;
}

std::expected<std::filesystem::path, std::string> instance_socket_path(std::string_view app_id) {
  const std::string name = std::string(app_id) + ".sock";
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (is_private_folder(runtime)) return std::filesystem::path(runtime) / name;
  auto temp = platform::private_temp_dir();
  if (!temp) return std::unexpected(temp.error().text());
  return *temp / name;
}

PendingLaunch::PendingLaunch(PendingLaunch&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), launch_(std::move(other.launch_)) {}

PendingLaunch::~PendingLaunch() {
  if (fd_ >= 0) close(fd_);
}

bool PendingLaunch::acknowledge() {
  if (fd_ < 0) return false;
  // One byte into an empty socket buffer: it never waits.
  const bool sent = send(fd_, &kAck, 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1;
  close(std::exchange(fd_, -1));
  return sent;
}

InstanceServer::InstanceServer(InstanceServer&& other) noexcept
    : folder_fd_(std::exchange(other.folder_fd_, -1)),
      name_(std::move(other.name_)),
      listen_fd_(std::exchange(other.listen_fd_, -1)),
      lock_fd_(std::exchange(other.lock_fd_, -1)) {}

void InstanceServer::close() {
  if (listen_fd_ >= 0) {
    // Still under the lock: no other instance can have put its socket there.
    unlinkat(folder_fd_, name_.c_str(), 0);
    ::close(std::exchange(listen_fd_, -1));
  }
  if (lock_fd_ >= 0) ::close(std::exchange(lock_fd_, -1));  // releases the lock
  if (folder_fd_ >= 0) ::close(std::exchange(folder_fd_, -1));
}

std::optional<PendingLaunch> InstanceServer::accept_launch(int stop_fd) {
  if (listen_fd_ < 0) return std::nullopt;
  const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return std::nullopt;
  PendingLaunch pending(fd, {});
  const Deadline deadline = std::chrono::steady_clock::now() + kHandoverDeadline;
  char length_bytes[4];
  if (!peer_is_same_user(fd) || !read_before(fd, length_bytes, 4, deadline, stop_fd)) {
    return std::nullopt;
  }
  std::string_view length_view(length_bytes, 4);
  uint32_t length = 0;
  get_u32(length_view, length);
  if (length > kMaxMessage) return std::nullopt;
  std::string message(length, '\0');
  if (!read_before(fd, message.data(), length, deadline, stop_fd)) return std::nullopt;
  auto handover = decode_handover(message);
  if (!handover) return std::nullopt;
  pending.launch_ = std::move(*handover);
  return pending;
}

LaunchListener::LaunchListener(InstanceServer& server,
                               std::function<void(PendingLaunch)> deliver)
    : server_(server), deliver_(std::move(deliver)) {
  if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
    std::fprintf(stderr, "Morvek: no se pudo preparar la recepción de otros inicios\n");
    std::abort();
  }
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "Morvek: no se pudo iniciar un hilo: %s\n", e.what());
    std::abort();
  }
}

LaunchListener::~LaunchListener() {
  const char stop = 1;
  while (write(wake_[1], &stop, 1) < 0 && errno == EINTR) {
  }
  thread_.join();
  close(wake_[0]);
  close(wake_[1]);
}

void LaunchListener::run() {
  for (;;) {
    pollfd entries[2] = {{server_.fd(), POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (poll(entries, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (entries[1].revents != 0) return;
    if (entries[0].revents != 0) {
      if (auto launch = server_.accept_launch(wake_[0])) deliver_(std::move(*launch));
    }
  }
}

LaunchReception::LaunchReception(InstanceServer server, Post post,
                                 std::function<void(const Handover&)> take)
    : door_(std::make_shared<Door>(std::move(take))), server_(std::move(server)) {
  listener_ = std::make_unique<LaunchListener>(
      server_, [door = door_, post = std::move(post)](PendingLaunch launch) {
        auto held = std::make_shared<PendingLaunch>(std::move(launch));
        post([door, held] {
          // Closing: the launch is not this window's; unanswered, its launcher goes on alone.
          // A launcher that no longer waits for its answer goes on alone too. Both steps
          // happen in one turn of the window's thread, where the window decides to close.
          if (door->open && held->acknowledge()) door->take(held->launch());
        });
      });
}

void LaunchReception::stop() {
  door_->open = false;
  listener_.reset();
  server_.close();
}

InstanceClaim claim_instance(const std::filesystem::path& socket_path, const Handover& mine,
                             std::chrono::milliseconds patience) {
  const int folder_fd = open_folder(socket_path);
  if (folder_fd < 0) return {};
  const std::string name = socket_path.filename().native();
  const int lock_fd = openat(folder_fd, (name + ".lock").c_str(),
                             O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, S_IRUSR | S_IWUSR);
  if (lock_fd < 0) {
    close(folder_fd);
    return {};
  }
  // Someone else holding the lock is the running instance, which may still be about to
  // listen, or closing: then it refuses `mine` and lets the lock go.
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
    if (hand_over(folder_fd, name, mine)) {
      close(lock_fd);
      close(folder_fd);
      return {std::nullopt, true};
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      close(lock_fd);
      close(folder_fd);
      return {};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const int listen_fd = listen_on(folder_fd, name);
  if (listen_fd < 0) {
    close(lock_fd);
    close(folder_fd);
    return {};
  }
  return {InstanceServer(folder_fd, name, listen_fd, lock_fd), false};
}

}  // namespace morvek::app
