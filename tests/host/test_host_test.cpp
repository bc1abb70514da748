/*
 * Drives a real TestHost over loopback HTTP with httplib and checks each route family: the page
 * and its policy, the token, Host and Origin checks, invoke and shell calls, launch delivery, the
 * test hooks (dialogs, drop, hold, pace, log) and stop. Each test gets a fresh host from the
 * fixture, which reads the port and token back out of base_url and builds every request path from
 * that prefix. Event streams run on threads of their own and end only when a stop flag is set and
 * a drop event is then posted, because an httplib content receiver can return false only when data
 * reaches it. Waits are bounded polling loops, not single fixed sleeps.
 */
#include "tests/host/test_host.h"

#include <httplib.h>

#include <algorithm>
#include <future>
#include <regex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/json.h"
#include "tests/support/temp_folder.h"

namespace morvek::testhost {
namespace {

using app::Json;
using namespace std::chrono_literals;

class TestHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // ASSERT in SetUp ends the test before its body runs, so no test touches a host that could not
    // bind.
    ASSERT_TRUE(host.start());
    std::smatch parts;
    const std::string base = host.base_url();
    // The base must be exactly loopback, a decimal port and a 32-digit lowercase hex token (128
    // bits); the two groups give the port and the token.
    ASSERT_TRUE(std::regex_match(base, parts, std::regex(R"(http://127\.0\.0\.1:(\d+)/([0-9a-f]{32})/)")))
        << base;
    port = std::stoi(parts[1]);
    // The prefix keeps both slashes, so a route such as "invoke/cancel" is appended with no
    // separator.
    prefix = "/" + parts[2].str() + "/";
  }

  httplib::Client client() const { return httplib::Client("127.0.0.1", port); }

  // Posts JSON to a route under the prefix, expects a 200 and returns the parsed body;
  // application-level failures still come back as 200 with "ok":false.
  Json post(const std::string& path, const std::string& body, httplib::Headers headers = {}) {
    auto res = client().Post(prefix + path, headers, body, "application/json");
    EXPECT_TRUE(res);
    EXPECT_EQ(res->status, 200) << path;
    return Json::parse(res->body);
  }

  TestHost host;
  int port = 0;
  std::string prefix;
};

TEST_F(TestHostTest, ServesThePageUnderThePolicyWithItsShellObject) {
  // The page itself is served at the bare prefix, with no file name.
  auto page = client().Get(prefix);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
  // The policy must match word for word except for the two sha256 sources, each a 43-character
  // base64 digest plus its '=' padding.
  EXPECT_TRUE(std::regex_match(
      page->get_header_value("Content-Security-Policy"),
      std::regex("default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
                 "script-src 'self' 'sha256-[A-Za-z0-9+/]{43}=' 'sha256-[A-Za-z0-9+/]{43}='")));
  // Order matters in the page: the transport is set up before morvekShell, and both come before
  // idiomas.js is loaded.
  const size_t transport = page->body.find("window.__morvekTransport =");
  const size_t api = page->body.find("window.morvekShell = ");
  EXPECT_LT(transport, api);
  EXPECT_LT(api, page->body.find("<script src=\"idiomas.js\">"));

  auto script = client().Get(prefix + "main.js");
  ASSERT_TRUE(script);
  EXPECT_EQ(script->status, 200);
  EXPECT_EQ(script->get_header_value("Content-Type"), "text/javascript; charset=utf-8");
  // Only the page's own files are served; any other name under a valid prefix is 404.
  EXPECT_EQ(client().Get(prefix + "secret.txt")->status, 404);
}

TEST_F(TestHostTest, RefusesWrongTokenHostAndOrigin) {
  // A missing or wrong token gives 404, the same answer as an unknown path, while a wrong Host or
  // a foreign Origin gives 403.
  EXPECT_EQ(client().Get("/")->status, 404);
  EXPECT_EQ(client().Get("/0123456789abcdef0123456789abcdef/")->status, 404);
  EXPECT_EQ(client().Post("/x/invoke/cancel", "{}", "application/json")->status, 404);
  EXPECT_EQ(client().Get(prefix, {{"Host", "evil.example:" + std::to_string(port)}})->status, 403);
  auto foreign = client().Post(prefix + "invoke/cancel", {{"Origin", "http://evil.example"}}, "{}",
                               "application/json");
  EXPECT_EQ(foreign->status, 403);
  // An Origin equal to the host's own loopback address is accepted like a call with no Origin.
  const Json same_origin = post("invoke/cancel", "{}", {{"Origin", "http://127.0.0.1:" + std::to_string(port)}});
  EXPECT_EQ(same_origin, Json::parse(R"({"ok":true,"value":null})"));
}

TEST_F(TestHostTest, InvokeAnswersResultsAndErrors) {
  EXPECT_EQ(post("invoke/about_info", "{}")["value"]["version"], "0.1.2");
  EXPECT_EQ(post("invoke/inspect_paths", R"({"paths":["/"]})")["value"][0]["is_dir"], true);
  // An unknown command and arguments of the wrong shape still answer 200, with the error text in
  // the body.
  EXPECT_EQ(post("invoke/compres", "{}"),
            Json::parse(R"({"ok":false,"error":"command compres not found"})"));
  EXPECT_EQ(post("invoke/extract", "{}")["error"],
            "invalid args `archive` for command `extract`: missing required key `archive`");
}

TEST_F(TestHostTest, LaunchesQueueThenArriveAsCliEvents) {
  // startup_args has not been asked yet, so this launch is queued; the relative "a.txt" with cwd
  // "/home/u" comes back as "/home/u/a.txt", and "--compress-zip" as the action "compress-zip".
  EXPECT_EQ(post("launch", R"({"args":["--compress-zip","a.txt"],"cwd":"/home/u"})")["delivered"],
            "queued");
  EXPECT_EQ(post("invoke/startup_args", "{}")["value"],
            Json::parse(R"([{"action":"compress-zip","paths":["/home/u/a.txt"]}])"));

  std::promise<std::string> first_event;
  auto got = first_event.get_future();
  std::atomic<bool> stop{false};
  std::thread listener([&] {
    std::string received;
    bool delivered = false;
    // The promise is fulfilled once, at the first blank line, which ends a server-sent event.
    client().Get(prefix + "events", [&](const char* data, size_t size) {
      received.append(data, size);
      if (!delivered && received.find("\n\n") != std::string::npos) {
        delivered = true;
        first_event.set_value(received);
      }
      return !stop.load();
    });
  });
  // The event stream is open once the launch below reaches it; retry until it does.
  std::future_status status = std::future_status::timeout;
  // startup_args has already taken the queue, so each launch goes out as "cli"; one sent before
  // the stream has subscribed is lost, so up to 50 launches are sent, 100 ms apart.
  for (int i = 0; i < 50 && status != std::future_status::ready; ++i) {
    EXPECT_EQ(post("launch", R"({"args":["--extract-here","/x/b.zip"],"cwd":"/tmp"})")["delivered"],
              "cli");
    status = got.wait_for(std::chrono::milliseconds(100));
  }
  ASSERT_EQ(status, std::future_status::ready);
  // starts_with, since events from later retries may already follow the first.
  EXPECT_TRUE(got.get().starts_with(
      "event: cli\ndata: {\"action\":\"extract-here\",\"paths\":[\"/x/b.zip\"]}\n\n"));
  stop.store(true);
  post("test/drop", R"({"type":"leave","paths":[]})");  // wakes the stream so it can end
  listener.join();
  // The queue was emptied by the first startup_args and no later launch was queued, so the answer
  // is now empty.
  EXPECT_EQ(post("invoke/startup_args", "{}")["value"], Json::array());
}

TEST_F(TestHostTest, DialogAnswersAndShellLogs) {
  // Answers are used in order: the open gets the path, the confirm gets true, and the save, with
  // nothing left, gets null.
  post("test/dialogs", R"(["/x/a.zip", true])");
  EXPECT_EQ(post("shell/dialog.open", R"({"multiple":false,"title":"Elegir"})")["value"], "/x/a.zip");
  EXPECT_EQ(post("shell/dialog.confirm", R"({"message":"¿Seguro?","kind":"warning"})")["value"], true);
  EXPECT_EQ(post("shell/dialog.save", R"({"title":"Guardar"})")["value"], nullptr);
  EXPECT_EQ(post("shell/opener.url", R"({"url":"https://morvek.app"})")["ok"], true);
  // The file: URL is refused and left out of the opener log, which holds only the https call.
  EXPECT_EQ(post("shell/opener.url", R"({"url":"file:///etc/passwd"})")["ok"], false);
  EXPECT_EQ(post("shell/window.close", "{}")["ok"], true);

  auto log = client().Get(prefix + "test/log");
  ASSERT_TRUE(log);
  const Json entries = Json::parse(log->body);
  EXPECT_EQ(entries["opener"], Json::parse(R"([{"action":"open_url","target":"https://morvek.app"}])"));
  EXPECT_EQ(entries["window"], Json::parse(R"(["close"])"));
  // All three dialogs are logged, including the save that had no answer; index 1 is the confirm.
  ASSERT_EQ(entries["dialogs"].size(), 3u);
  EXPECT_EQ(entries["dialogs"][1]["options"]["message"], "¿Seguro?");
}

TEST_F(TestHostTest, HostileBodiesAnswer400AndTheHostStaysUp) {
  struct Case {
    std::string path;
    std::string body;
  };
  // A 50,000-level array and a 100-level array inside an object both go past the nesting limit;
  // the other cases are malformed JSON, wrong types, a hold without ms, a negative ms, a string
  // count, an ms of 10,000,000, and bodies that are not objects.
  const std::vector<Case> cases = {
      {"invoke/about_info", std::string(50'000, '[') + std::string(50'000, ']')},
      {"shell/dialog.open", "{\"a\":" + std::string(100, '[') + std::string(100, ']') + "}"},
      {"invoke/cancel", "{nope"},
      {"launch", "[]"},
      {"launch", R"({"cwd":5})"},
      {"launch", R"({"args":"--open"})"},
      {"launch", R"({"args":["--open",1]})"},
      {"launch", R"("texto")"},
      {"test/dialogs", "{}"},
      {"test/drop", "[]"},
      {"test/hold", R"({"command":"cancel"})"},
      {"test/hold", R"({"command":5,"ms":10})"},
      {"test/hold", R"({"command":"cancel","ms":-1})"},
      {"test/hold", R"({"command":"cancel","ms":10,"count":"2"})"},
      {"test/hold", R"({"command":"cancel","ms":10000000})"},
      {"test/pace", R"({"ms":"10"})"},
      {"test/pace", "[]"},
  };
  for (const Case& c : cases) {
    auto res = client().Post(prefix + c.path, c.body, "application/json");
    ASSERT_TRUE(res) << c.path;
    EXPECT_EQ(res->status, 400) << c.path << " " << c.body.substr(0, 40);
  }
  // After every refused body the host still answers.
  EXPECT_EQ(post("invoke/about_info", "{}")["value"]["version"], "0.1.2");
  // The queue is still empty, so none of the malformed launch bodies was accepted.
  EXPECT_EQ(post("invoke/startup_args", "{}")["value"], Json::array());  // no launch got in
}

TEST_F(TestHostTest, AHeldCommandStillRunsAndAnswersLate) {
  // With no count, only the next answer of inspect_paths is held.
  post("test/hold", R"({"command":"inspect_paths","ms":600})");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(post("invoke/inspect_paths", R"({"paths":["/"]})")["value"][0]["is_dir"], true);
  // Only a lower bound: the command still runs, and its answer comes no earlier than 600 ms.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 600ms);
}

// A held startup_args has already taken the queue: a launch meanwhile goes out as "cli",
// and lifting the hold sends the held answer at once.
TEST_F(TestHostTest, LiftingAHoldSendsTheHeldAnswerAtOnce) {
  post("launch", R"({"args":["--open","/a.zip"]})");
  // The 60 s hold is far above the 30 s bound below, so the answer can only come in time through
  // the lift.
  post("test/hold", R"({"command":"startup_args","ms":60000})");
  const auto start = std::chrono::steady_clock::now();
  // The call blocks while its answer is held, so it runs on its own thread.
  auto answer = std::async(std::launch::async, [&] { return post("invoke/startup_args", "{}"); });
  const auto log = [&] {
    auto res = client().Get(prefix + "test/log");
    return res ? Json::parse(res->body) : Json();
  };
  // The log tells when the call has arrived and its answer is being held.
  for (int i = 0; i < 1500 && log()["held"].empty(); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(log()["held"], Json::parse(R"({"startup_args":1})"));
  // The held call took the start-up queue: a launch goes out as an event instead.
  EXPECT_EQ(log()["startup_taken"], true);
  // The held call has already taken the queue, so /b.zip goes out as an event and never joins the
  // held answer.
  EXPECT_EQ(post("launch", R"({"args":["--open","/b.zip"]})")["delivered"], "cli");
  EXPECT_EQ(answer.wait_for(200ms), std::future_status::timeout);
  // ms 0 lifts the hold and releases the held answer at once.
  post("test/hold", R"({"command":"startup_args","ms":0})");
  EXPECT_EQ(answer.get()["value"], Json::parse(R"([{"action":"open","paths":["/a.zip"]}])"));
  EXPECT_EQ(log()["held"], Json::object());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
}

// Open event streams hold a connection each; cancel and the short commands still answer.
TEST_F(TestHostTest, CancelAndShortCommandsAnswerWhileManyStreamsAreOpen) {
  constexpr int kStreams = 12;
  std::atomic<bool> stop{false};
  std::atomic<int> open_streams{0};
  std::vector<std::thread> streams;
  // Twelve streams, each holding its own connection with a 60 s read timeout.
  for (int i = 0; i < kStreams; ++i) {
    streams.emplace_back([&] {
      auto stream = client();
      stream.set_read_timeout(60, 0);
      bool counted = false;
      stream.Get(prefix + "events", [&](const char*, size_t) {
        // A stream counts as open only once data has reached it.
        if (!counted) {
          counted = true;
          ++open_streams;
        }
        return !stop.load();
      });
    });
  }
  // Each stream is open once an event reaches it.
  for (int i = 0; i < 600 && open_streams.load() < kStreams; ++i) {
    post("test/drop", R"({"type":"over","paths":[]})");
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(open_streams.load(), kStreams);

  auto caller = client();
  caller.set_read_timeout(30, 0);
  // cancel and about_info must answer while all twelve stream connections stay open.
  auto cancelled = caller.Post(prefix + "invoke/cancel", "{}", "application/json");
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(cancelled->body, R"({"ok":true,"value":null})");
  auto about = caller.Post(prefix + "invoke/about_info", "{}", "application/json");
  ASSERT_TRUE(about);
  EXPECT_EQ(Json::parse(about->body)["value"]["version"], "0.1.2");

  stop.store(true);
  post("test/drop", R"({"type":"leave","paths":[]})");  // wakes the streams so they end
  for (std::thread& stream : streams) stream.join();
}

// Stopping the host (SIGTERM in morvek-testhost) cancels a running compress and waits for
// it: the call answers CANCELLED and neither the archive nor its temporary file is left.
// A long pace holds the compress at its progress events, and the stop does not wait it out.
TEST_F(TestHostTest, StopCancelsTheRunningCompress) {
  morvek::testing::TempFolder temp;
  // A 600,000 ms pace stops the compress at its first progress event; stop must cancel it without
  // waiting out the pace.
  post("test/pace", R"({"ms":600000})");
  const auto began = std::chrono::steady_clock::now();
  // Text of sixteen letters: slow to compress at 7z's highest level, so the compress is
  // still running when the host stops even where nothing paces it.
  std::string text = morvek::testing::random_bytes(64 << 20, 3);
  // Each random byte keeps its low four bits, so the 64 MiB file holds only the letters 'a' to
  // 'p'.
  for (char& c : text) c = static_cast<char>('a' + (static_cast<unsigned char>(c) & 15));
  morvek::testing::write_file(temp / "grande.txt", text);
  const std::string output = (temp / "grande.7z").string();
  const Json args{{"inputs", {(temp / "grande.txt").string()}}, {"output", output},
                  {"level", "max"}};
  std::promise<std::string> answer;
  std::thread call([&] {
    auto caller = client();
    caller.set_read_timeout(300, 0);
    auto res = caller.Post(prefix + "invoke/compress", args.dump(), "application/json");
    // "no answer" marks a request that failed outright, so the comparison below shows it.
    answer.set_value(res ? res->body : "no answer");
  });
  // The archive is written under a temporary name beside the output until it is complete.
  const auto names = [&] {
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator(temp.path())) {
      found.push_back(entry.path().filename().string());
    }
    std::sort(found.begin(), found.end());
    return found;
  };
  // The output is staged once any file named "grande.7z." plus a suffix exists beside the input.
  const auto staged = [&] {
    for (const std::string& name : names()) {
      if (name.starts_with("grande.7z.")) return true;
    }
    return false;
  };
  // Waits up to 1200 × 25 ms = 30 s for the staged file to appear.
  for (int i = 0; i < 1200 && !staged(); ++i) std::this_thread::sleep_for(25ms);
  ASSERT_TRUE(staged());
  // stop cancels the compress and returns only after the call and its connection have ended, so
  // the join below does not hang.
  host.stop();
  call.join();
  EXPECT_EQ(answer.get_future().get(), R"({"ok":false,"error":"CANCELLED"})");
  // Only the input is left: neither the archive nor its staged file remains.
  EXPECT_EQ(names(), std::vector<std::string>{"grande.txt"});
  EXPECT_LT(std::chrono::steady_clock::now() - began, 300s);
}

}  // namespace
}  // namespace morvek::testhost
