// The window end to end under a virtual display: the page served under its policy, calls
// from page script, events to the page, a later launch from a second process, and closing
// while a command runs. The test starts its own Xvfb.
#include "app/shell/shell.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "app/closing.h"
#include "app/command_table.h"
#include "app/recording_opener.h"
#include "app/shell/gtk_dialogs.h"
#include "app/shell/stop_signals.h"
#include "app/shell/window_icon.h"
#include "app/startup_request.h"
#include "platform/staged_output.h"
#include "tests/support/temp_folder.h"

namespace morvek::app {
namespace {

using namespace std::chrono_literals;

// Xvfb on a display number it picks itself, and private folders for the run.
// Set in the child process that ClosingEndsTheProcessWithinTheBound starts: the folder
// it works in. The child uses the display and folders of its parent.
constexpr const char* kClosingChildVariable = "MORVEK_CLOSING_CHILD";

class DisplayEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    if (std::getenv(kClosingChildVariable)) {
      ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
      return;
    }
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    xvfb_ = fork();
    if (xvfb_ == 0) {
      close(pipe_fds[0]);
      const std::string fd = std::to_string(pipe_fds[1]);
      execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x1024x24",
             "-nolisten", "tcp", "-noreset", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(pipe_fds[1]);
    std::string display;
    char c;
    while (read(pipe_fds[0], &c, 1) == 1 && c != '\n') display += c;
    close(pipe_fds[0]);
    ASSERT_FALSE(display.empty()) << "Xvfb did not start (is the xvfb package installed?)";
    setenv("DISPLAY", (":" + display).c_str(), 1);
    unsetenv("WAYLAND_DISPLAY");
    std::filesystem::create_directories(folders_.path() / "run");
    std::filesystem::permissions(folders_.path() / "run", std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace);
    setenv("XDG_RUNTIME_DIR", (folders_.path() / "run").c_str(), 1);
    setenv("XDG_DATA_HOME", (folders_.path() / "data").c_str(), 1);
    setenv("GDK_BACKEND", "x11", 1);
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  }
  void TearDown() override {
    if (xvfb_ > 0) {
      kill(xvfb_, SIGTERM);
      waitpid(xvfb_, nullptr, 0);
    }
  }

 private:
  pid_t xvfb_ = -1;
  morvek::testing::TempFolder folders_;
};

const auto* const kDisplay = ::testing::AddGlobalTestEnvironment(new DisplayEnvironment);

class NoDialogs final : public Dialogs {
 public:
  void open(const Json&, std::function<void(Json)> done) override { done(Json()); }
  void save(const Json&, std::function<void(Json)> done) override { done(Json()); }
  void confirm(const std::string&, const Json&, std::function<void(bool)> done) override {
    done(false);
  }
};

// Values compared as JSON: results crossing into page script lose their key order.
::testing::AssertionResult same_json(const std::string& actual, const std::string& expected) {
  const auto a = nlohmann::json::parse(actual, nullptr, false);
  if (!a.is_discarded() && a == nlohmann::json::parse(expected)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << actual << "\n  expected " << expected;
}

// Runs the main loop until `done`. The bound is only there to fail a test that would
// otherwise hang: a web process starting on a busy machine can take many seconds.
bool spin_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = 120s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

class ShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    shell.open_window(router);
    g_signal_connect(shell.web_view(), "load-changed",
                     G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                       if (event == WEBKIT_LOAD_FINISHED) *static_cast<bool*>(data) = true;
                     }),
                     &loaded);
    ASSERT_TRUE(spin_until([&] { return loaded; }));
  }

  // Runs `body` as an async function in the page; its result as JSON text, or
  // "exception: …".
  std::string js(const std::string& body) {
    struct Call {
      bool done = false;
      std::string result;
    } call;
    webkit_web_view_call_async_javascript_function(
        shell.web_view(), body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        +[](GObject* view, GAsyncResult* result, gpointer data) {
          auto* pending = static_cast<Call*>(data);
          GError* error = nullptr;
          JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
              WEBKIT_WEB_VIEW(view), result, &error);
          if (value) {
            char* json = jsc_value_is_undefined(value) ? g_strdup("undefined")
                                                       : jsc_value_to_json(value, 0);
            pending->result = json ? json : "null";
            g_free(json);
            g_object_unref(value);
          } else {
            pending->result = std::string("exception: ") + (error ? error->message : "?");
            g_clear_error(&error);
          }
          pending->done = true;
        },
        &call);
    EXPECT_TRUE(spin_until([&] { return call.done; })) << body;
    return call.result;
  }

  // Listens for later launches as run_app does, with the page subscribed to "cli" and the
  // (empty) start-up list taken; the instance socket's path.
  std::filesystem::path take_launches() {
    const auto socket = instance_socket_path(config.identifier);
    EXPECT_TRUE(socket);
    if (!socket) return {};
    InstanceClaim claim = claim_instance(*socket, {{"Morvek"}, "/"});
    EXPECT_TRUE(claim.server);
    if (!claim.server) return *socket;
    shell.watch_launches(
        std::move(*claim.server),
        [&](const Handover& launch) {
          on_second_instance(launch.args, launch.working_folder, startup, shell);
        },
        [&] { return startup.received(); });
    EXPECT_EQ(js("window.cli = []; await window.morvekShell.listen('cli', (e) => window.cli.push(e.payload));"
                 " return (await window.morvekShell.invoke('startup_args')).length;"),
              "0");
    return *socket;
  }

  std::atomic<bool> cancel{false};
  Startup startup;
  RecordingOpener opener;
  NoDialogs dialogs;
  BlockingPool pool;
  AppConfig config = *build_app_config();
  Shell shell{config, cancel};
  CommandContext context{cancel, startup, shell, opener, steady_clock(), std::nullopt};
  Dispatcher dispatcher{command_table(), context, pool};
  ShellRouter router{dispatcher, dialogs, opener, shell};
  bool loaded = false;
};

TEST_F(ShellTest, PageUnderItsPolicyCallsCommandsAndHearsEvents) {
  EXPECT_STREQ(webkit_web_view_get_uri(shell.web_view()), "morvek://app/index.html");
  EXPECT_STREQ(gtk_window_get_title(shell.window()), "Morvek");

  EXPECT_TRUE(same_json(js("return await window.morvekShell.invoke('inspect_paths', {paths: ['/']});"),
            R"([{"path":"/","name":"/","is_dir":true,"is_archive":false,"format":"","exists":true,"size":0,"size_h":""}])"));
  EXPECT_EQ(js("try { await window.morvekShell.invoke('compres'); return 'resolved'; }"
               " catch (e) { return typeof e + ': ' + e; }"),
            R"("string: command compres not found")");
  EXPECT_EQ(js("try { await window.morvekShell.invoke('extract', {}); } catch (e) { return e; }"),
            R"("invalid args `archive` for command `extract`: missing required key `archive`")");

  // An event emitted from another thread reaches a listener of the page.
  EXPECT_EQ(js("window.got = []; await window.morvekShell.listen('progress',"
               " (e) => window.got.push(e.payload)); return true;"),
            "true");
  std::thread worker([&] { shell.emit("progress", Json{{"done", 1}, {"total", 2}, {"current", "ñ.txt"}}); });
  worker.join();
  ASSERT_TRUE(spin_until([&] { return js("return window.got.length") == "1"; }));
  EXPECT_TRUE(same_json(js("return window.got[0]"), R"({"done":1,"total":2,"current":"ñ.txt"})"));

  // The policy stops inline script that the shell did not inject; data: images load.
  EXPECT_EQ(js("const s = document.createElement('script'); s.textContent = 'window.inline = 1';"
               " document.head.appendChild(s); return window.inline === undefined;"),
            "true");
  EXPECT_EQ(js("const img = new Image(); await new Promise((ok) => { img.onload = img.onerror = ok;"
               " img.src = 'data:image/gif;base64,R0lGODlhAQABAAAAACH5BAEKAAEALAAAAAABAAEAAAICTAEAOw=='; });"
               " return img.naturalWidth;"),
            "1");
  // Nothing but the page files is served, and navigation away is refused.
  EXPECT_EQ(js("try { await fetch('morvek://app/../../etc/passwd'); return 'served'; }"
               " catch (e) { return 'refused'; }"),
            R"("refused")");
  for (const char* away : {"https://example.com/", "morvek://app/styles.css", "morvek://app/"}) {
    js("window.location.href = '" + std::string(away) + "'; return 0;");
    spin_until([] { return false; }, 300ms);
    EXPECT_STREQ(webkit_web_view_get_uri(shell.web_view()), "morvek://app/index.html") << away;
  }
  EXPECT_EQ(js("return typeof window.morvekShell.invoke;"), R"("function")");
  EXPECT_EQ(js("localStorage.setItem('morvek.prefs', '{}'); return localStorage.getItem('morvek.prefs');"),
            R"("{}")");

  // The window: 780 x 640, centred, never smaller than 600 x 480.
  int width = 0, height = 0, x = 0, y = 0;
  gtk_window_get_size(shell.window(), &width, &height);
  EXPECT_EQ(std::pair(width, height), std::pair(780, 640));
  gtk_window_get_position(shell.window(), &x, &y);
  EXPECT_EQ(std::pair(x, y), std::pair((1280 - 780) / 2, (1024 - 640) / 2));

  // What the screen shows: the page's heading drawn on its background. Kept as an artifact.
  std::filesystem::create_directories(MORVEK_ARTIFACTS);
  GdkPixbuf* shot = nullptr;
  auto page_is_drawn = [&] {
    if (shot) g_object_unref(shot);
    GdkWindow* root = gdk_get_default_root_window();
    shot = gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root),
                                      gdk_window_get_height(root));
    const guchar* pixels = gdk_pixbuf_get_pixels(shot);
    const int stride = gdk_pixbuf_get_rowstride(shot);
    int light = 0, dark = 0;
    for (int row = y; row < y + 120; ++row) {
      for (int col = x; col < x + 400; ++col) {
        const guchar* p = pixels + row * stride + col * gdk_pixbuf_get_n_channels(shot);
        if (p[0] > 200 && p[1] > 200 && p[2] > 200) ++light;
        if (p[0] < 90 && p[1] < 90 && p[2] < 90) ++dark;
      }
    }
    return light > 20000 && dark > 50;
  };
  EXPECT_TRUE(spin_until(page_is_drawn));
  const std::string artifact = std::string(MORVEK_ARTIFACTS) + "/morvek-window.png";
  EXPECT_TRUE(gdk_pixbuf_save(shot, artifact.c_str(), "png", nullptr, nullptr));
  g_object_unref(shot);

  gtk_window_resize(shell.window(), 100, 100);
  spin_until([] { return false; }, 300ms);
  gtk_window_get_size(shell.window(), &width, &height);
  EXPECT_GE(width, 600);
  EXPECT_GE(height, 480);
}

TEST_F(ShellTest, LaterLaunchFromASecondProcessReachesThePage) {
  take_launches();

  const pid_t child = fork();
  if (child == 0) {
    if (chdir("/tmp") != 0) _exit(120);
    execl(MORVEK_PROGRAM, MORVEK_PROGRAM, "--extract-to", "datos.7z", static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = -1;
  ASSERT_TRUE(spin_until([&] { return waitpid(child, &status, WNOHANG) == child; }));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_TRUE(spin_until([&] { return js("return window.cli.length") == "1"; }));
  EXPECT_TRUE(same_json(js("return window.cli"), R"([{"action":"extract-to","paths":["/tmp/datos.7z"]}])"));
}

// The page decides to close by itself having received a number of launches. A launch
// handed to the window before that decision keeps the window open for it; from the decision
// on the window takes none, and a launch becomes the first instance itself.
TEST_F(ShellTest, ThePagesOwnCloseNeverLosesALaunch) {
  const std::filesystem::path socket = take_launches();
  const auto hand_over = [&](const char* archive) {
    auto later = std::async(std::launch::async, [&] {
      return claim_instance(socket, {{"Morvek", "--extract-here", archive}, "/x"}, 20s);
    });
    EXPECT_TRUE(spin_until([&] { return later.wait_for(0s) == std::future_status::ready; }));
    return later.get();
  };

  // Handed over while the page still counts none: its close is refused, the launch arrives.
  EXPECT_TRUE(hand_over("uno.zip").handed_over);
  EXPECT_EQ(js("return await window.morvekShell.closeWindow({launches: 0});"), "false");
  EXPECT_NE(shell.window(), nullptr);
  ASSERT_TRUE(spin_until([&] { return js("return window.cli.length") == "1"; }));
  EXPECT_TRUE(same_json(js("return window.cli"), R"([{"action":"extract-here","paths":["/x/uno.zip"]}])"));

  // With that launch counted the window closes, and a launch from then on is on its own.
  webkit_web_view_evaluate_javascript(shell.web_view(), "window.morvekShell.closeWindow({launches: 1});",
                                      -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  ASSERT_TRUE(spin_until([&] { return shell.window() == nullptr; }));
  const InstanceClaim own = hand_over("dos.zip");
  EXPECT_FALSE(own.handed_over);
  EXPECT_TRUE(own.server);
  EXPECT_EQ(startup.received(), 1u);
}

TEST_F(ShellTest, ClosingCancelsRunningWorkAndClosesAtOnce) {
  // Shared with the job, and released however the test ends, so the job never outlives it.
  auto release = std::make_shared<std::atomic<bool>>(false);
  const std::unique_ptr<void, std::function<void(void*)>> released(
      release.get(), [release](void*) { release->store(true); });
  pool.submit([release] {
    while (!release->load()) std::this_thread::sleep_for(5ms);
  });
  // The page asks to close; the web view goes away before its call could report back.
  // The window does not wait for the work: the program does, after its loop.
  webkit_web_view_evaluate_javascript(shell.web_view(), "window.morvekShell.closeWindow();", -1,
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
  ASSERT_TRUE(spin_until([&] { return shell.window() == nullptr; }));
  EXPECT_TRUE(cancel.load());
  EXPECT_FALSE(pool.wait_idle(0ms));
}

// GLib's and GTK's complaints while an instance lives: each is an object used after it
// was freed, or one that was never there.
class GtkComplaints {
 public:
  GtkComplaints() {
    for (const char* name : kDomains) {
      handlers_.push_back(g_log_set_handler(
          name, static_cast<GLogLevelFlags>(G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING),
          +[](const gchar* domain, GLogLevelFlags, const gchar* message, gpointer data) {
            static_cast<std::vector<std::string>*>(data)->push_back(std::string(domain) + ": " +
                                                                    message);
          },
          &seen_));
    }
  }
  ~GtkComplaints() {
    for (size_t i = 0; i < handlers_.size(); ++i) g_log_remove_handler(kDomains[i], handlers_[i]);
  }
  const std::vector<std::string>& seen() const { return seen_; }

 private:
  static constexpr const char* kDomains[] = {"Gtk", "GLib-GObject"};
  std::vector<guint> handlers_;
  std::vector<std::string> seen_;
};

void run_pending_events() {
  while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
}

// Two stop signals reach the program in one turn of its loop: each asks the window to close.
TEST_F(ShellTest, TwoCloseRequestsAtOnceCloseTheWindowOnce) {
  const GtkComplaints complaints;
  shell.close();
  shell.close();
  ASSERT_TRUE(spin_until([&] { return shell.window() == nullptr; }));
  run_pending_events();
  EXPECT_EQ(complaints.seen(), std::vector<std::string>{});
  EXPECT_TRUE(cancel.load());
}

// A same-user client that sends its hand-over one byte every 0.7 s: the window's loop
// keeps running meanwhile, the client is dropped once the hand-over deadline has passed,
// and a launch behind it still arrives.
TEST_F(ShellTest, TricklingLaunchNeverHoldsUpTheWindow) {
  const auto socket = instance_socket_path(config.identifier);
  ASSERT_TRUE(socket);
  InstanceClaim claim = claim_instance(*socket, {{"Morvek"}, "/"});
  ASSERT_TRUE(claim.server);
  std::vector<Handover> launches;
  shell.watch_launches(
      std::move(*claim.server), [&](const Handover& launch) { launches.push_back(launch); },
      [&] { return launches.size(); });

  const auto started = std::chrono::steady_clock::now();
  std::atomic<int64_t> dropped_after_ms{-1};
  std::thread trickler([&] {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket->c_str(), sizeof(address.sun_path) - 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) return;
    // A length of 64, then the message's first bytes, never all of it.
    const std::string framed = std::string("\x40\0\0\0", 4) + "MVK1";
    bool refused = false;
    for (char byte : framed) {
      if (send(fd, &byte, 1, MSG_NOSIGNAL) != 1) {
        refused = true;
        break;
      }
      std::this_thread::sleep_for(700ms);
    }
    char ack = 0;
    if (refused || recv(fd, &ack, 1, 0) <= 0) {
      dropped_after_ms.store(std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now() - started)
                                 .count());
    }
    close(fd);
  });
  std::this_thread::sleep_for(200ms);
  std::atomic<bool> handed_over{false};
  std::thread later([&] {
    handed_over.store(claim_instance(*socket, {{"Morvek", "--compress", "a"}, "/tmp"}, 20s)
                          .handed_over);
  });

  // The loop runs every 50 ms or so; the longest pause shows whether anything on the main
  // thread waited for the client (before: all of its 5.6 s and more).
  struct Ticks {
    std::chrono::steady_clock::time_point last = std::chrono::steady_clock::now();
    std::chrono::steady_clock::duration longest{};
  } ticks;
  const guint ticker = g_timeout_add(
      50,
      +[](gpointer data) -> gboolean {
        auto* seen = static_cast<Ticks*>(data);
        const auto now = std::chrono::steady_clock::now();
        seen->longest = std::max(seen->longest, now - seen->last);
        seen->last = now;
        return G_SOURCE_CONTINUE;
      },
      &ticks);
  EXPECT_TRUE(spin_until([&] { return launches.size() == 1 && dropped_after_ms.load() >= 0; }));
  g_source_remove(ticker);
  trickler.join();
  later.join();
  EXPECT_TRUE(handed_over.load());
  ASSERT_EQ(launches.size(), 1u);
  EXPECT_EQ(launches[0], Handover({"Morvek", "--compress", "a"}, "/tmp"));
  // Dropped about 2 s after it connected (the next byte then finds the socket closed), not
  // after its last byte.
  EXPECT_LT(dropped_after_ms.load(), 5000);
  EXPECT_LT(ticks.longest, 1500ms);
  shell.stop_watching_launches();
}

// The child processes of the closing tests below: the window with a compress running,
// wired as run_app wires it, in the folder that kClosingChildVariable names.
class ClosingChild : public ShellTest {
 protected:
  void SetUp() override {
    if (!std::getenv(kClosingChildVariable)) GTEST_SKIP() << "runs only as its parent's child";
    platform::watch_temporary_files(&outputs);
    ShellTest::SetUp();
  }
  void TearDown() override { platform::watch_temporary_files(nullptr); }

  // Compresses folder/grande.bin to grande.7z at the highest level, slow enough to be
  // still running when the window closes.
  void start_compress() {
    const std::string compress = "window.morvekShell.invoke('compress', {inputs: ['" +
                                 (folder / "grande.bin").string() + "'], output: '" +
                                 (folder / "grande.7z").string() +
                                 "', level: 'max'}).catch(() => {}); return 0;";
    js(compress);
  }

  const std::filesystem::path folder = std::getenv(kClosingChildVariable)
                                           ? std::getenv(kClosingChildVariable)
                                           : "";
  OutputsInProgress outputs;
};

// Whether the compress's output is being written under its temporary name beside it.
bool staged_output_in(const std::filesystem::path& folder) {
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("grande.7z.") && name.ends_with(".tmp")) return true;
  }
  return false;
}

TEST_F(ClosingChild, CompressesThenTheWindowCloses) {
  const auto socket = instance_socket_path(config.identifier);
  ASSERT_TRUE(socket);
  std::optional<InstanceServer> server = claim_instance(*socket, {{"Morvek"}, "/"}).server;
  ASSERT_TRUE(server);
  shell.watch_launches(std::move(*server), [](const Handover&) {}, [] { return size_t{0}; });

  std::atomic<bool> writing{false};
  pool.submit([&] {
    // Stands for a writer stuck in a system call: it never reads the cancel flag. It
    // writes its output under a temporary name as every writer does.
    auto staged = platform::StagedOutput::create(folder / "atascado.zip");
    const std::string partial = "PK a medias";
    if (staged) {
      (void)staged->file().write({reinterpret_cast<const uint8_t*>(partial.data()), partial.size()});
      (void)staged->file().flush();
    }
    writing.store(true);
    for (;;) std::this_thread::sleep_for(1s);
  });
  start_compress();
  ASSERT_TRUE(spin_until([&] { return writing.load() && staged_output_in(folder); }));
  // Someone else's file takes the name the compress writes to, meanwhile: it is theirs.
  morvek::testing::write_file(folder / "grande.7z", "ajeno");
  js("window.morvekShell.closeWindow(); return 0;");
  ASSERT_TRUE(spin_until([&] { return shell.window() == nullptr; }));

  shell.stop_watching_launches();
  finish_after_close(pool, outputs, 3s);
  ADD_FAILURE() << "finish_after_close returned while a worker still runs";
  std::fflush(nullptr);
  _exit(3);  // the stuck worker would hold up the fixture's teardown forever
}

// Ends as run_app ends after its window closed; 99 when the compress did not stop within
// the bound.
TEST_F(ClosingChild, CompressesUntilAStopSignal) {
  const StopSignals stop_signals(shell);
  start_compress();
  shell.run();
  finish_after_close(pool, outputs, kCloseWait, 99);
  platform::watch_temporary_files(nullptr);
  std::fflush(nullptr);
  _exit(stop_signals.exit_code());
}

// A folder with a text of sixteen letters, slow to compress at 7z's highest level.
void write_slow_input(const std::filesystem::path& folder) {
  std::string text = morvek::testing::random_bytes(96 << 20, 7);
  for (char& c : text) c = static_cast<char>('a' + (static_cast<unsigned char>(c) & 15));
  morvek::testing::write_file(folder / "grande.bin", text);
}

// This test program as a child running the one test `filter` in `folder`, its output in a
// log file.
class ChildProcess {
 public:
  ChildProcess(const std::string& filter, const std::filesystem::path& folder)
      : log_(logs_ / "child.log") {
    pid_ = fork();
    if (pid_ == 0) {
      setenv(kClosingChildVariable, folder.c_str(), 1);
      // What the child leaves in its temporary folder goes with the log.
      setenv("TMPDIR", logs_.path().c_str(), 1);
      const int out = open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(out, 1);
      dup2(out, 2);
      const std::string filter_flag = "--gtest_filter=" + filter;
      execl("/proc/self/exe", "shell_test", filter_flag.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  ~ChildProcess() {
    if (pid_ > 0 && !ended_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // Whether it has ended; its status is then status().
  bool ended() {
    if (!ended_ && waitpid(pid_, &status_, WNOHANG) == pid_) ended_ = true;
    return ended_;
  }
  // Waits for the end at most `limit` (a safety net, far above what the test expects).
  bool wait_for_end(std::chrono::seconds limit = 120s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!ended() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(50ms);
    }
    return ended_;
  }
  int status() const { return status_; }
  std::string output() const { return morvek::testing::read_file(log_); }

 private:
  morvek::testing::TempFolder logs_;
  std::filesystem::path log_;
  pid_t pid_ = -1;
  bool ended_ = false;
  int status_ = -1;
};

std::vector<std::string> names_in(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST(ClosingProcess, EndsWithinTheBoundLeavingNoPartialOutput) {
  if (std::getenv(kClosingChildVariable)) GTEST_SKIP() << "the parent's test";
  morvek::testing::TempFolder folder;
  write_slow_input(folder.path());

  ChildProcess child("ClosingChild.CompressesThenTheWindowCloses", folder.path());
  ASSERT_TRUE(child.started());
  const bool ended = child.wait_for_end();
  const std::string output = child.output();
  ASSERT_TRUE(ended) << "the process did not end after its window closed\n" << output;
  EXPECT_TRUE(WIFEXITED(child.status()) && WEXITSTATUS(child.status()) == 0) << output;
  EXPECT_NE(output.find("[ RUN      ] ClosingChild.CompressesThenTheWindowCloses"),
            std::string::npos)
      << output;

  // The cancelled compress removed its temporary file, and the end of the process the stuck
  // worker's; the file someone else put at the compress's output name stays.
  EXPECT_EQ(names_in(folder.path()), (std::vector<std::string>{"grande.7z", "grande.bin"}));
  EXPECT_EQ(morvek::testing::read_file(folder.path() / "grande.7z"), "ajeno");

  // The claim went with it: the socket is gone and the next launch is the first instance.
  const auto socket = instance_socket_path(build_app_config()->identifier);
  ASSERT_TRUE(socket);
  EXPECT_FALSE(std::filesystem::exists(*socket));
  EXPECT_TRUE(claim_instance(*socket, {{"Morvek"}, "/"}).server.has_value());
}

// Logout, shutdown or Ctrl+C while a compress runs: the program closes as its window does,
// the compress stops within the bound and nothing of it stays.
TEST(ClosingProcess, AStopSignalClosesLikeTheWindow) {
  if (std::getenv(kClosingChildVariable)) GTEST_SKIP() << "the parent's test";
  morvek::testing::TempFolder folder;
  write_slow_input(folder.path());
  for (const int signal_number : {SIGTERM, SIGHUP, SIGINT}) {
    SCOPED_TRACE(strsignal(signal_number));
    ChildProcess child("ClosingChild.CompressesUntilAStopSignal", folder.path());
    ASSERT_TRUE(child.started());
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (!staged_output_in(folder.path()) && !child.ended() &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(staged_output_in(folder.path())) << "the compress never started\n" << child.output();
    ASSERT_EQ(kill(child.pid(), signal_number), 0);
    const bool ended = child.wait_for_end();
    const std::string output = child.output();
    ASSERT_TRUE(ended) << "the process did not end after the signal\n" << output;
    EXPECT_TRUE(WIFEXITED(child.status()) && WEXITSTATUS(child.status()) == 128 + signal_number)
        << "status " << child.status() << "\n" << output;
    EXPECT_EQ(names_in(folder.path()), std::vector<std::string>{"grande.bin"});
  }
}

// While a modal dialog is open GTK drops the window's close request; cancel_all answers
// each open dialog once, as cancelled, after which the window closes again.
TEST(GtkDialogsTest, CancelAllAnswersEachDialogOnceAndFreesTheWindow) {
  if (std::getenv(kClosingChildVariable)) GTEST_SKIP() << "the parent's test";
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  bool destroyed = false;
  g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     *static_cast<bool*>(data) = true;
                   }),
                   &destroyed);
  gtk_widget_show(window);
  GtkDialogs dialogs([window] { return GTK_WINDOW(window); });
  std::vector<Json> chosen;
  std::vector<bool> confirmed;
  dialogs.open(Json{{"title", "Elegir archivos"}, {"multiple", true}},
               [&](Json value) { chosen.push_back(std::move(value)); });
  dialogs.save(Json{{"title", "Guardar el autoextraíble"}, {"defaultPath", "/tmp/cartas.exe"}},
               [&](Json value) { chosen.push_back(std::move(value)); });
  dialogs.confirm("Se van a quitar del zip.", Json{{"title", "Quitar del zip"}},
                  [&](bool value) { confirmed.push_back(value); });
  run_pending_events();

  gtk_window_close(GTK_WINDOW(window));
  run_pending_events();
  ASSERT_FALSE(destroyed) << "GTK no longer drops a close request under a modal dialog";
  EXPECT_TRUE(chosen.empty());
  EXPECT_TRUE(confirmed.empty());

  dialogs.cancel_all();
  EXPECT_EQ(chosen, (std::vector<Json>{Json(), Json()}));
  EXPECT_EQ(confirmed, std::vector<bool>{false});
  dialogs.cancel_all();
  run_pending_events();
  EXPECT_EQ(chosen.size(), 2u);
  EXPECT_EQ(confirmed.size(), 1u);

  gtk_window_close(GTK_WINDOW(window));
  EXPECT_TRUE(spin_until([&] { return destroyed; }, 10s));
  if (!destroyed) gtk_widget_destroy(window);
}

// The first visible toplevel that `matches`, or null.
GtkWindow* shown_window(const std::function<bool(GtkWindow*)>& matches) {
  GList* windows = gtk_window_list_toplevels();
  GtkWindow* found = nullptr;
  for (GList* item = windows; item && !found; item = item->next) {
    GtkWindow* window = GTK_WINDOW(item->data);
    if (gtk_widget_get_visible(GTK_WIDGET(window)) && matches(window)) found = window;
  }
  g_list_free(windows);
  return found;
}

bool is_replace_question(GtkWindow* window) {
  GtkWindow* over = gtk_window_get_transient_for(window);
  return GTK_IS_MESSAGE_DIALOG(window) && over && GTK_IS_FILE_CHOOSER_DIALOG(over);
}

// Saving under a name that exists, GTK asks whether to replace the file in a main loop of
// its own, inside the save dialog's code; a stop signal's cancel_all is handled there.
TEST(GtkDialogsTest, CancelAllWhileGtkAsksToReplaceAFileLeavesItNothingFreed) {
  if (std::getenv(kClosingChildVariable)) GTEST_SKIP() << "the parent's test";
  const morvek::testing::TempFolder folder;
  morvek::testing::write_file(folder.path() / "cartas.exe", "MZ");
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  bool destroyed = false;
  g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     *static_cast<bool*>(data) = true;
                   }),
                   &destroyed);
  gtk_widget_show(window);
  const GtkComplaints complaints;
  std::vector<Json> chosen;
  {
    GtkDialogs dialogs([window] { return GTK_WINDOW(window); });
    dialogs.save(Json{{"title", "Guardar el autoextraíble"},
                      {"defaultPath", (folder.path() / "cartas.exe").string()}},
                 [&](Json value) { chosen.push_back(std::move(value)); });
    run_pending_events();
    GtkWindow* chooser = shown_window([](GtkWindow* w) { return GTK_IS_FILE_CHOOSER_DIALOG(w); });
    ASSERT_NE(chooser, nullptr);

    struct Watch {
      GtkDialogs* dialogs;
      int depth = 0;
    } watch{&dialogs};
    const guint watching = g_idle_add(
        +[](gpointer data) -> gboolean {
          if (!shown_window(is_replace_question)) return G_SOURCE_CONTINUE;
          auto* seen = static_cast<Watch*>(data);
          seen->depth = g_main_depth();
          seen->dialogs->cancel_all();
          return G_SOURCE_REMOVE;
        },
        &watch);
    // As the save button does: the name is taken, so GTK asks first.
    gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
    const bool asked = spin_until([&] { return watch.depth != 0; }, 60s);
    if (!asked) g_source_remove(watching);
    ASSERT_TRUE(asked) << "GTK did not ask whether to replace cartas.exe";
    EXPECT_GT(watch.depth, 1) << "the question was not asked in a loop of its own";
    EXPECT_EQ(chosen, std::vector<Json>{Json()});
    ASSERT_TRUE(spin_until([] { return !shown_window(is_replace_question); }, 10s));
    run_pending_events();
  }
  EXPECT_EQ(chosen.size(), 1u);
  EXPECT_EQ(complaints.seen(), std::vector<std::string>{});
  gtk_window_close(GTK_WINDOW(window));
  EXPECT_TRUE(spin_until([&] { return destroyed; }, 10s));
  if (!destroyed) gtk_widget_destroy(window);
}

TEST(DroppedPaths, OnlyLocalFilesWithFullPaths) {
  const char* uris[] = {"file:///home/u/a%20b.zip", "https://example.com/x", "file:///tmp/c",
                        nullptr};
  EXPECT_EQ(dropped_paths(uris), (std::vector<std::string>{"/home/u/a b.zip", "/tmp/c"}));
}

TEST(WindowIcon, DrawnOpaqueInsideAndTransparentInTheCorners) {
  const auto pixels = window_icon_pixels();
  auto alpha = [&](int x, int y) { return pixels[static_cast<size_t>((y * kIconSize + x) * 4 + 3)]; };
  EXPECT_EQ(alpha(0, 0), 0);
  EXPECT_EQ(alpha(kIconSize - 1, kIconSize - 1), 0);
  EXPECT_EQ(alpha(kIconSize / 2, kIconSize / 2), 255);
}

}  // namespace
}  // namespace morvek::app
