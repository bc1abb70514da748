#include "tests/host/test_host.h"

#include <httplib.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <future>
#include <list>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include "app/app_config.h"
#include "app/command_table.h"
#include "app/program_files.h"
#include "app/recording_opener.h"
#include "app/registration/desktop.h"
#include "app/shell_router.h"
#include "app/startup_request.h"
#include "platform/system_info.h"

namespace morvek::app {
std::span<const EmbeddedFile> generated_host_scripts();
}  // namespace morvek::app

namespace morvek::testhost {
namespace {

using app::Json;

// Server-sent events to every connected page.
class EventHub final : public app::EventSink {
 public:
  struct Subscriber {
    std::deque<std::string> pending;
  };

  void emit(std::string_view event, const Json& payload) override {
    const std::string text =
        "event: " + std::string(event) + "\ndata: " + app::dump_compact(payload) + "\n\n";
    // Taken before the event goes out: a pace the test sets once it saw the event always
    // lets this one go on.
    const uint64_t seen = pace_generation();
    {
      std::lock_guard lock(mutex_);
      for (auto& subscriber : subscribers_) subscriber->pending.push_back(text);
      changed_.notify_all();
    }
    // Progress is emitted on the operation's own thread: waiting here slows the work
    // itself, so a test can watch and cancel an operation that would otherwise be over.
    if (event == "progress") {
      std::unique_lock lock(pace_mutex_);
      if (pace_ms_ > 0) {
        paced_.wait_for(lock, std::chrono::milliseconds(pace_ms_),
                        [&] { return closing_paces_ || pace_changes_ != seen; });
      }
    }
  }

  // Every later "progress" event waits `ms`; the event waiting now goes on at once, so a
  // long pace holds an operation at its next event until the test paces it again.
  void pace(int ms) {
    std::lock_guard lock(pace_mutex_);
    pace_ms_ = ms;
    ++pace_changes_;
    paced_.notify_all();
  }

  uint64_t pace_generation() {
    std::lock_guard lock(pace_mutex_);
    return pace_changes_;
  }

  std::shared_ptr<Subscriber> subscribe() {
    auto subscriber = std::make_shared<Subscriber>();
    std::lock_guard lock(mutex_);
    subscribers_.push_back(subscriber);
    return subscriber;
  }

  void unsubscribe(const std::shared_ptr<Subscriber>& subscriber) {
    std::lock_guard lock(mutex_);
    subscribers_.remove(subscriber);
  }

  // The next events for `subscriber`, waiting up to a few seconds; "" when none came, and
  // none when the hub is closing.
  std::optional<std::string> next(const std::shared_ptr<Subscriber>& subscriber) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(5),
                      [&] { return closing_ || !subscriber->pending.empty(); });
    if (closing_) return std::nullopt;
    std::string text;
    while (!subscriber->pending.empty()) {
      text += subscriber->pending.front();
      subscriber->pending.pop_front();
    }
    return text;
  }

  void close() {
    {
      std::lock_guard lock(mutex_);
      closing_ = true;
      changed_.notify_all();
    }
    std::lock_guard lock(pace_mutex_);
    closing_paces_ = true;
    paced_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::list<std::shared_ptr<Subscriber>> subscribers_;
  bool closing_ = false;
  std::mutex pace_mutex_;
  std::condition_variable paced_;
  int pace_ms_ = 0;
  uint64_t pace_changes_ = 0;
  bool closing_paces_ = false;
};

// Dialogs that answer from a queue the test filled, and log what they were asked.
class QueuedDialogs final : public app::Dialogs {
 public:
  void open(const Json& options, std::function<void(Json)> done) override {
    done(next("open", options));
  }
  void save(const Json& options, std::function<void(Json)> done) override {
    done(next("save", options));
  }
  void confirm(const std::string& message, const Json& options,
               std::function<void(bool)> done) override {
    Json asked = options;
    asked["message"] = message;
    done(next("confirm", asked) == Json(true));
  }

  void queue(const Json& answers) {
    std::lock_guard lock(mutex_);
    for (const Json& answer : answers) answers_.push_back(answer);
  }
  Json log() const {
    std::lock_guard lock(mutex_);
    return log_;
  }

 private:
  Json next(const char* kind, const Json& options) {
    std::lock_guard lock(mutex_);
    log_.push_back(Json{{"kind", kind}, {"options", options}});
    if (answers_.empty()) return Json();
    Json answer = std::move(answers_.front());
    answers_.pop_front();
    return answer;
  }

  mutable std::mutex mutex_;
  std::deque<Json> answers_;
  Json log_ = Json::array();
};

class WindowLog final : public app::WindowControl {
 public:
  explicit WindowLog(const app::Startup& startup) : startup_(startup) {}
  void close() override { record("close"); }
  // As the window decides: refused while launches the page has not received were sent.
  bool close_after_launches(size_t launches) override {
    const bool closing = startup_.received() == launches;
    record(closing ? "close" : "close refused");
    return closing;
  }
  void focus() override { record("focus"); }
  void unminimize() override { record("unminimize"); }
  Json log() const {
    std::lock_guard lock(mutex_);
    return log_;
  }

 private:
  void record(const char* action) {
    std::lock_guard lock(mutex_);
    log_.push_back(action);
  }
  const app::Startup& startup_;
  mutable std::mutex mutex_;
  Json log_ = Json::array();
};

// Answers of named commands that a test holds back: the command runs as usual and its
// answer is sent that many milliseconds later, for the next `count` calls, or as soon as
// the hold is lifted.
class HeldAnswers {
 public:
  void hold(const std::string& command, int ms, int count) {
    std::lock_guard lock(mutex_);
    if (ms <= 0 || count <= 0) {
      held_.erase(command);
      ++lifts_[command];
      lifted_.notify_all();
    } else {
      held_[command] = {ms, count};
    }
  }

  // Waits out this call's hold of `command`, if any, counting the call.
  void wait(const std::string& command) {
    std::unique_lock lock(mutex_);
    auto it = held_.find(command);
    if (it == held_.end()) return;
    const int ms = it->second.first;
    if (--it->second.second == 0) held_.erase(it);
    const uint64_t seen = lifts_[command];
    ++waiting_[command];
    lifted_.wait_for(lock, std::chrono::milliseconds(ms),
                     [&] { return stopping_ || lifts_[command] != seen; });
    if (--waiting_[command] == 0) waiting_.erase(command);
  }

  // {command: answers held back right now}: a test learns that a call has arrived.
  Json waiting() {
    std::lock_guard lock(mutex_);
    Json counts = Json::object();
    for (const auto& [command, count] : waiting_) counts[command] = count;
    return counts;
  }

  // Every waiting answer goes out now, and no later one waits.
  void stop() {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    held_.clear();
    lifted_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable lifted_;
  std::map<std::string, std::pair<int, int>> held_;
  std::map<std::string, uint64_t> lifts_;
  std::map<std::string, int> waiting_;
  bool stopping_ = false;
};

// One thread per connection instead of httplib's fixed pool: an open event stream or a
// call waiting for a long command holds its own connection's thread only, so `cancel` and
// the short commands always find one. Past kMaxConnections, accepting waits for a
// connection to end.
class ConnectionThreads final : public httplib::TaskQueue {
 public:
  static constexpr size_t kMaxConnections = 256;

  void enqueue(std::function<void()> connection) override {
    std::unique_lock lock(mutex_);
    room_.wait(lock, [this] { return running_ < kMaxConnections; });
    join_finished();
    ++running_;
    try {
      threads_.emplace_back([this, connection = std::move(connection)]() mutable {
        connection();
        connection = nullptr;
        std::lock_guard done(mutex_);
        --running_;
        finished_.push_back(std::this_thread::get_id());
        room_.notify_all();
      });
    } catch (const std::system_error&) {
      --running_;
      lock.unlock();
      connection();  // no thread to spare: serve it here rather than drop the socket
    }
  }

  // Called once the server stopped accepting: waits for every connection to end.
  void shutdown() override {
    std::list<std::thread> threads;
    {
      std::lock_guard lock(mutex_);
      threads.swap(threads_);
      finished_.clear();
    }
    for (std::thread& thread : threads) thread.join();
  }

 private:
  // Joins the threads whose connection has ended; the mutex is held.
  void join_finished() {
    for (std::thread::id id : finished_) {
      auto it = std::find_if(threads_.begin(), threads_.end(),
                             [id](const std::thread& t) { return t.get_id() == id; });
      if (it != threads_.end()) {
        it->join();
        threads_.erase(it);
      }
    }
    finished_.clear();
  }

  std::mutex mutex_;
  std::condition_variable room_;
  std::list<std::thread> threads_;
  std::vector<std::thread::id> finished_;
  size_t running_ = 0;
};

// The arguments of a launch body {"args":[texts],"cwd":text}, both optional; none when
// the body has another shape.
std::optional<std::pair<std::vector<std::string>, std::string>> launch_of(const Json& body) {
  if (!body.is_object()) return std::nullopt;
  std::vector<std::string> args = {"morvek-testhost"};
  if (auto list = body.find("args"); list != body.end()) {
    if (!list->is_array()) return std::nullopt;
    for (const Json& arg : *list) {
      if (!arg.is_string()) return std::nullopt;
      args.push_back(arg.get<std::string>());
    }
  }
  std::string cwd;
  if (auto folder = body.find("cwd"); folder != body.end()) {
    if (!folder->is_string()) return std::nullopt;
    cwd = folder->get<std::string>();
  }
  return std::pair(std::move(args), std::move(cwd));
}

std::string random_token() {
  uint8_t bytes[16];
  if (!platform::fill_random(bytes)) std::abort();
  static const char kHex[] = "0123456789abcdef";
  std::string token;
  for (uint8_t b : bytes) {
    token += kHex[b >> 4];
    token += kHex[b & 15];
  }
  return token;
}

bool same_text(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

void reply_json(httplib::Response& res, const std::string& body) {
  res.set_content(body, "application/json");
}

// The folder of the program the host stands for ("--program" when given): about_info and
// open_notices look for the notices file there.
std::optional<std::filesystem::path> stand_in_program_folder() {
  const auto program = app::running_program();
  if (!program || !program->has_parent_path()) return std::nullopt;
  return program->parent_path();
}

}  // namespace

struct TestHost::Impl {
  app::AppConfig config = *app::build_app_config();
  std::vector<const app::EmbeddedFile*> scripts;
  std::atomic<bool> cancel{false};
  app::Startup startup;
  EventHub events;
  app::RecordingOpener opener;
  QueuedDialogs dialogs;
  WindowLog window{startup};
  HeldAnswers held;
  app::CommandContext context{cancel, startup, events, opener, app::steady_clock(),
                              stand_in_program_folder()};
  app::BlockingPool pool;
  app::Dispatcher dispatcher{app::command_table(), context, pool};
  app::ShellRouter router{dispatcher, dialogs, opener, window};
  std::mutex main_thread;  // the router and launches run one at a time, as on a main thread
  bool stopping = false;   // guarded by main_thread: no call is routed once set

  httplib::Server server;
  std::thread thread;
  std::string token = random_token();
  int port = 0;

  Impl() {
    scripts.push_back(&app::generated_host_scripts()[0]);
    scripts.push_back(app::find_file(app::embedded_shell_scripts(), "/shell_api.js"));
  }

  std::string host() const { return "127.0.0.1:" + std::to_string(port); }

  // The route below the token, or none when the request must be refused; sets the status.
  std::optional<std::string> admit(const httplib::Request& req, httplib::Response& res) {
    if (req.get_header_value("Host") != host()) {
      res.status = 403;
      return std::nullopt;
    }
    const std::string prefix = "/" + token + "/";
    if (req.path.size() < prefix.size() ||
        !same_text(std::string_view(req.path).substr(0, prefix.size()), prefix)) {
      res.status = 404;
      return std::nullopt;
    }
    if (req.method == "POST" && req.has_header("Origin") &&
        req.get_header_value("Origin") != "http://" + host()) {
      res.status = 403;
      return std::nullopt;
    }
    return req.path.substr(prefix.size());
  }

  // Routes `op` and waits for its answer; none once the host is stopping.
  std::optional<std::string> route(const std::string& op, const Json& payload) {
    auto answer = std::make_shared<std::promise<std::string>>();
    auto future = answer->get_future();
    {
      std::lock_guard lock(main_thread);
      if (stopping) return std::nullopt;
      router.handle(op, payload, [answer](app::CommandOutcome outcome) {
        answer->set_value(app::reply_text(outcome));
      });
    }
    return future.get();
  }

  void reply_routed(httplib::Response& res, const std::string& op, const Json& payload) {
    if (auto answer = route(op, payload)) {
      if (op == "invoke") {
        held.wait(payload["command"].get<std::string>());
      }
      reply_json(res, *answer);
    } else {
      res.status = 503;
    }
  }

  // Refuses every later call, cancels the running operations and waits for them, so a
  // stopped host leaves no work behind.
  void stop() {
    {
      std::lock_guard lock(main_thread);
      stopping = true;
    }
    cancel.store(true);
    held.stop();
    events.close();
    server.stop();
    if (thread.joinable()) thread.join();
    pool.shutdown();
  }

  void get(const httplib::Request& req, httplib::Response& res) {
    const auto route_path = admit(req, res);
    if (!route_path) return;
    if (*route_path == "events") {
      auto subscriber = events.subscribe();
      res.set_header("Cache-Control", "no-store");
      res.set_chunked_content_provider(
          "text/event-stream",
          [this, subscriber](size_t, httplib::DataSink& sink) {
            auto text = events.next(subscriber);
            if (!text) {
              sink.done();
              return true;
            }
            const std::string chunk = text->empty() ? std::string(": ping\n\n") : *text;
            return sink.write(chunk.data(), chunk.size());
          },
          [this, subscriber](bool) { events.unsubscribe(subscriber); });
      return;
    }
    if (*route_path == "test/log") {
      std::vector<Json> opened;
      for (const auto& entry : opener.log()) {
        opened.push_back(Json{{"action", entry.action}, {"target", entry.target}});
      }
      reply_json(res, app::dump_compact(Json{{"opener", opened},
                                              {"dialogs", dialogs.log()},
                                              {"window", window.log()},
                                              {"startup_taken", startup.taken()},
                                              {"held", held.waiting()}}));
      return;
    }
    const std::string key = route_path->empty() ? "/index.html" : "/" + *route_path;
    const auto file = app::serve_page_file(config, key, scripts);
    if (!file) {
      res.status = 404;
      return;
    }
    res.set_header("Content-Security-Policy", app::served_policy(config, scripts));
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_content(file->body, file->content_type);
  }

  void post(const httplib::Request& req, httplib::Response& res) {
    const auto route_path = admit(req, res);
    if (!route_path) return;
    // Bodies are hostile: not JSON, nested past the limit or of the wrong shape is 400.
    const Json body = req.body.empty() ? Json::object() : app::parse_json(req.body);
    if (body.is_discarded()) {
      res.status = 400;
      return;
    }
    if (route_path->starts_with("invoke/")) {
      reply_routed(res, "invoke", Json{{"command", route_path->substr(7)}, {"args", body}});
    } else if (route_path->starts_with("shell/")) {
      reply_routed(res, route_path->substr(6), body);
    } else if (*route_path == "launch") {
      const auto launch = launch_of(body);
      if (!launch) {
        res.status = 400;
        return;
      }
      bool emitted = false;
      {
        std::lock_guard lock(main_thread);
        if (stopping) {
          res.status = 503;
          return;
        }
        // Only startup_args takes the queue, and it runs under this lock too.
        emitted = startup.taken();
        app::on_second_instance(launch->first, launch->second, startup, events);
      }
      reply_json(res, emitted ? R"({"ok":true,"delivered":"cli"})" : R"({"ok":true,"delivered":"queued"})");
    } else if (*route_path == "test/hold" || *route_path == "test/pace") {
      const auto whole = [&](const char* key) -> std::optional<int> {
        auto it = body.find(key);
        if (it == body.end() || !it->is_number_integer()) return std::nullopt;
        const auto value = it->get<int64_t>();
        if (value < 0 || value > 600000) return std::nullopt;
        return static_cast<int>(value);
      };
      const auto ms = body.is_object() ? whole("ms") : std::nullopt;
      if (!ms) {
        res.status = 400;
        return;
      }
      if (*route_path == "test/pace") {
        events.pace(*ms);
      } else {
        auto command = body.find("command");
        const auto count = body.contains("count") ? whole("count") : std::optional<int>(1);
        if (command == body.end() || !command->is_string() || !count) {
          res.status = 400;
          return;
        }
        held.hold(command->get<std::string>(), *ms, *count);
      }
      reply_json(res, R"({"ok":true})");
    } else if (*route_path == "test/dialogs" || *route_path == "test/drop") {
      if (*route_path == "test/dialogs" ? !body.is_array() : !body.is_object()) {
        res.status = 400;
        return;
      }
      if (body.is_array()) {
        dialogs.queue(body);
      } else {
        events.emit("drag-drop", body);
      }
      reply_json(res, R"({"ok":true})");
    } else {
      res.status = 404;
    }
  }
};

TestHost::TestHost() : impl_(std::make_unique<Impl>()) {}

TestHost::~TestHost() { stop(); }

bool TestHost::start() {
  Impl& impl = *impl_;
  impl.server.Get(".*", [&impl](const httplib::Request& req, httplib::Response& res) {
    impl.get(req, res);
  });
  impl.server.Post(".*", [&impl](const httplib::Request& req, httplib::Response& res) {
    impl.post(req, res);
  });
  impl.server.new_task_queue = [] { return new ConnectionThreads(); };
  impl.port = impl.server.bind_to_any_port("127.0.0.1");
  if (impl.port <= 0) return false;
  impl.thread = std::thread([&impl] { impl.server.listen_after_bind(); });
  // A stop before the server runs would be a no-op and leave its thread in accept for good.
  while (!impl.server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return true;
}

std::string TestHost::base_url() const {
  return "http://" + impl_->host() + "/" + impl_->token + "/";
}

void TestHost::stop() { impl_->stop(); }

}  // namespace morvek::testhost
