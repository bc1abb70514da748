/*
 * Checks command-line parsing against a table, the key order of the JSON form, and lexical
 * resolution of relative paths. It also checks that the Startup queue keeps requests until take()
 * and then emits them, and that on_second_instance turns each later launch into one "cli" or
 * "cli-plain" event once the queue is taken. Every request is counted once by received().
 */
#include "app/startup_request.h"

#include <gtest/gtest.h>

namespace morvek::app::testing_events {
// Records each event as "name payload", with the payload as compact JSON, so a whole sequence
// compares as one vector of strings.
struct Sink final : EventSink {
  void emit(std::string_view event, const Json& payload) override {
    emitted.push_back(std::string(event) + " " + dump_compact(payload));
  }
  std::vector<std::string> emitted;
};
}  // namespace morvek::app::testing_events

namespace morvek::app {
namespace {

// A nullopt `expected` means the arguments must yield no request at all.
struct ParseCase {
  const char* what;
  std::vector<std::string> args;
  std::optional<StartupRequest> expected;
};

// Arguments here exclude the program path. "--Open" is not an action flag, so the default applies
// and the single archive path gives "open".
TEST(ParseStartupArgs, CommandLineTable) {
  const std::vector<ParseCase> cases = {
      {"no arguments", {}, std::nullopt},
      {"a flag alone", {"--open"}, std::nullopt},
      {"flags only, unknown too", {"--compress", "--", "--verbose"}, std::nullopt},
      {"root keeps its separator", {"--open", "/"}, StartupRequest{"open", {"/"}}},
      {"trailing separators go", {"--open", "/datos//"}, StartupRequest{"open", {"/datos"}}},
      {"quotes only: dropped", {"--compress", "\"\"\"", "/a"},
       StartupRequest{"compress", {"/a"}}},
      {"inner quote stays", {"--compress", "/a\"b"}, StartupRequest{"compress", {"/a\"b"}}},
      {"quoted folder with escaped final quote", {"--compress", "/datos/\""},
       StartupRequest{"compress", {"/datos"}}},
      {"surrounding quotes go", {"--extract-to", "\"/x/a.zip\""},
       StartupRequest{"extract-to", {"/x/a.zip"}}},
      {"last action flag wins", {"--compress-zip", "a", "--open", "b"},
       StartupRequest{"open", {"a", "b"}}},
      {"flags are case-sensitive and never paths", {"--Open", "/x/a.zip"},
       StartupRequest{"open", {"/x/a.zip"}}},
      {"a maintenance verb later on is ignored", {"/x/a.txt", "--register"},
       StartupRequest{"compress", {"/x/a.txt"}}},
      {"every action flag", {"--compress-7z", "a"}, StartupRequest{"compress-7z", {"a"}}},
      {"extract-here", {"--extract-here", "a.7z"}, StartupRequest{"extract-here", {"a.7z"}}},
      {"compress", {"--compress", "a.zip"}, StartupRequest{"compress", {"a.zip"}}},
      {"default: one archive opens", {"/x/fotos.tar.gz"},
       StartupRequest{"open", {"/x/fotos.tar.gz"}}},
      {"default: a numbered volume opens", {"/x/fotos.zip.001"},
       StartupRequest{"open", {"/x/fotos.zip.001"}}},
      {"default: one other file compresses", {"/x/notas.txt"},
       StartupRequest{"compress", {"/x/notas.txt"}}},
      {"default: two archives compress", {"/x/a.zip", "/x/b.zip"},
       StartupRequest{"compress", {"/x/a.zip", "/x/b.zip"}}},
      {"empty argument dropped", {"", "/x/a.zip"}, StartupRequest{"open", {"/x/a.zip"}}},
  };
  for (const ParseCase& c : cases) {
    // Streaming `what` names the failing case, since all cases share this one assertion.
    EXPECT_EQ(parse_startup_args(c.args), c.expected) << c.what;
  }
}

TEST(StartupRequestJson, KeysInOrder) {
  EXPECT_EQ(dump_compact(to_json({"extract-here", {"/a", "/b c"}})),
            R"({"action":"extract-here","paths":["/a","/b c"]})");
}

TEST(ResolveAgainst, RelativePathsJoinTheLaunchFolder) {
  const StartupRequest resolved =
      resolve_against({"compress", {"a.txt", "/abs/b", "sub/c"}}, "/home/u");
  EXPECT_EQ(resolved.paths, (std::vector<std::string>{"/home/u/a.txt", "/abs/b", "/home/u/sub/c"}));
}

// Worked count: the initial request, "/second" before take() and "/third" after it give received()
// == 3.
TEST(Startup, QueuesUntilTakenThenEmits) {
  Startup startup(StartupRequest{"open", {"/first.zip"}});
  std::vector<StartupRequest> emitted;
  auto emit = [&](const StartupRequest& r) { emitted.push_back(r); };

  startup.deliver({"compress", {"/second"}}, emit);
  EXPECT_TRUE(emitted.empty());
  EXPECT_FALSE(startup.taken());

  // take() returns the queue oldest first, with the constructor's request ahead of anything
  // delivered.
  const auto taken = startup.take();
  ASSERT_EQ(taken.size(), 2u);
  EXPECT_EQ(taken[0].paths.front(), "/first.zip");
  EXPECT_EQ(taken[1].paths.front(), "/second");
  EXPECT_TRUE(startup.taken());

  startup.deliver({"compress", {"/third"}}, emit);
  ASSERT_EQ(emitted.size(), 1u);
  EXPECT_EQ(emitted[0].paths.front(), "/third");
  // A second take() finds nothing, because "/third" went out through emit and not the queue.
  EXPECT_TRUE(startup.take().empty());
  // Every request counts once, whether it went out in the list or as an event.
  EXPECT_EQ(startup.received(), 3u);
}

// With no initial request the queue starts empty and received() at 0.
TEST(Startup, EmptyWithoutInitialRequest) {
  Startup startup;
  EXPECT_TRUE(startup.take().empty());
}

}  // namespace
}  // namespace morvek::app

namespace morvek::app {
namespace {

TEST(OnSecondInstance, QueuedBeforeTakenEmittedAfterExactlyOnce) {
  Startup startup;
  testing_events::Sink events;
  const std::vector<std::string> launch = {"/usr/bin/Morvek", "--extract-here", "a.zip"};
  const std::vector<std::string> plain = {"/usr/bin/Morvek"};
  // Before take(), the request is queued with "a.zip" joined to "/home/u".
  on_second_instance(launch, "/home/u", startup, events);
  // Without a request, and no page yet: nothing to say, nothing counted.
  on_second_instance(plain, "/home/u", startup, events);
  EXPECT_TRUE(events.emitted.empty());
  EXPECT_EQ(startup.received(), 1u);
  const auto taken = startup.take();
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0], (StartupRequest{"extract-here", {"/home/u/a.zip"}}));

  on_second_instance(launch, "/tmp", startup, events);
  // Once the page is there it hears of every launch, with or without a request, and each
  // counts: a close the page decided before hearing of it is refused.
  on_second_instance(plain, "/tmp", startup, events);
  // A flag with no path parses to no request, so this launch is sent as "cli-plain", not "cli".
  on_second_instance(std::vector<std::string>{"/usr/bin/Morvek", "--extract-here"}, "/tmp", startup, events);
  EXPECT_EQ(events.emitted, (std::vector<std::string>{
                                "cli " R"({"action":"extract-here","paths":["/tmp/a.zip"]})",
                                "cli-plain null", "cli-plain null"}));
  // Worked count: the queued request is 1, then "cli", "cli-plain" and "cli-plain" add 3, giving
  // 4; the plain launch before take() added nothing.
  EXPECT_EQ(startup.received(), 4u);
  // Every launch after take() was emitted, so nothing was queued.
  EXPECT_TRUE(startup.take().empty());
}

}  // namespace
}  // namespace morvek::app
