#include "tests/host/test_host.h"

#include <httplib.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <list>
#include <mutex>

#include "app/app_config.h"
#include "app/command_table.h"
#include "app/program_files.h"
#include "app/recording_opener.h"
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
    std::lock_guard lock(mutex_);
    for (auto& subscriber : subscribers_) subscriber->pending.push_back(text);
    changed_.notify_all();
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
    std::lock_guard lock(mutex_);
    closing_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::list<std::shared_ptr<Subscriber>> subscribers_;
  bool closing_ = false;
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
  void close() override { record("close"); }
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
  mutable std::mutex mutex_;
  Json log_ = Json::array();
};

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

}  // namespace

struct TestHost::Impl {
  app::AppConfig config = *app::build_app_config();
  std::vector<const app::EmbeddedFile*> scripts;
  std::atomic<bool> cancel{false};
  app::Startup startup;
  EventHub events;
  app::RecordingOpener opener;
  QueuedDialogs dialogs;
  WindowLog window;
  app::CommandContext context{cancel, startup, events, opener, app::steady_clock(),
                              app::program_folder()};
  app::BlockingPool pool;
  app::Dispatcher dispatcher{app::command_table(), context, pool};
  app::ShellRouter router{dispatcher, dialogs, opener, window};
  std::mutex main_thread;  // the router and launches run one at a time, as on a main thread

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

  // Routes `op` and waits for its answer.
  std::string route(const std::string& op, const Json& payload) {
    auto answer = std::make_shared<std::promise<std::string>>();
    auto future = answer->get_future();
    {
      std::lock_guard lock(main_thread);
      router.handle(op, payload, [answer](app::CommandOutcome outcome) {
        answer->set_value(app::reply_text(outcome));
      });
    }
    return future.get();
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
                                              {"window", window.log()}}));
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
    const Json body = req.body.empty() ? Json::object() : Json::parse(req.body, nullptr, false);
    if (body.is_discarded()) {
      res.status = 400;
      return;
    }
    if (route_path->starts_with("invoke/")) {
      reply_json(res, route("invoke", Json{{"command", route_path->substr(7)}, {"args", body}}));
    } else if (route_path->starts_with("shell/")) {
      reply_json(res, route(route_path->substr(6), body));
    } else if (*route_path == "launch") {
      std::vector<std::string> args = {"morvek-testhost"};
      if (body.contains("args") && body["args"].is_array()) {
        for (const Json& arg : body["args"]) {
          if (arg.is_string()) args.push_back(arg.get<std::string>());
        }
      }
      const std::string cwd = body.value("cwd", std::string());
      {
        std::lock_guard lock(main_thread);
        app::on_second_instance(args, cwd, startup, events);
      }
      reply_json(res, R"({"ok":true})");
    } else if (*route_path == "test/dialogs" && body.is_array()) {
      dialogs.queue(body);
      reply_json(res, R"({"ok":true})");
    } else if (*route_path == "test/drop" && body.is_object()) {
      events.emit("drag-drop", body);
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
  impl.port = impl.server.bind_to_any_port("127.0.0.1");
  if (impl.port <= 0) return false;
  impl.thread = std::thread([&impl] { impl.server.listen_after_bind(); });
  return true;
}

std::string TestHost::base_url() const {
  return "http://" + impl_->host() + "/" + impl_->token + "/";
}

void TestHost::stop() {
  impl_->events.close();
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
  impl_->pool.shutdown();
}

}  // namespace morvek::testhost
