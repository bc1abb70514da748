/*
 * Tests drive Dispatcher both through the real command table and through a small table of worker
 * commands whose bodies block on a shared future. The fixture's call helper dispatches, then waits
 * up to ten seconds on a promise the responder fulfils. The start helper instead returns the
 * future at once, so a test can look at the cancel flag or the start count while bodies still run.
 * The checks cover names left to the caller, argument errors, in-place commands, when the cancel
 * flag is cleared, preparation failures, and workers that end without a result.
 */
#include "app/dispatcher.h"

#include <future>
#include <stdexcept>

#include <gtest/gtest.h>

#include "app/command_table.h"
#include "app/progress_events.h"
#include "app/recording_opener.h"
#include "app/test_fakes.h"

namespace morvek::app {
namespace {

using namespace std::chrono_literals;

class DispatcherTest : public ::testing::Test, protected testing::BackendDoubles {
 protected:
  // Calls `name` and waits for its answer.
  CommandOutcome call(Dispatcher& target, std::string_view name, const char* args = "{}") {
    // The promise sits behind a shared_ptr because std::function needs a copyable callable and a
    // promise can only be moved.
    auto answer = std::make_shared<std::promise<CommandOutcome>>();
    auto future = answer->get_future();
    // A false here means nothing will ever answer, so the wait below can only time out.
    const bool known = target.dispatch_command(
        name, Json::parse(args), [answer](CommandOutcome outcome) { answer->set_value(outcome); });
    EXPECT_TRUE(known) << name;
    EXPECT_EQ(future.wait_for(10s), std::future_status::ready) << name;
    return future.get();
  }
  CommandOutcome call(std::string_view name, const char* args = "{}") {
    return call(dispatcher, name, args);
  }

  // Declared before the dispatcher, which keeps a reference to it, so the pool is built first and
  // destroyed last.
  BlockingPool pool;
  Dispatcher dispatcher{command_table(), context, pool};
};

TEST_F(DispatcherTest, TableHoldsTheTwentyOneCommands) {
  // Counts entries in command_table(), so adding or removing a command changes this number.
  EXPECT_EQ(command_table().size(), 21u);
}

TEST_F(DispatcherTest, UnknownNameIsLeftToTheCaller) {
  bool answered = false;
  // One name lacks a letter and the other differs only in case; find compares whole names
  // case-sensitively, so both return false and the responder never runs.
  EXPECT_FALSE(dispatcher.dispatch_command("compres", Json::object(),
                                           [&](CommandOutcome) { answered = true; }));
  EXPECT_FALSE(dispatcher.dispatch_command("About_info", Json::object(),
                                           [&](CommandOutcome) { answered = true; }));
  EXPECT_FALSE(answered);
}

TEST_F(DispatcherTest, ArgumentErrorsNameKeyAndCommandAndLeaveTheCancelFlag) {
  struct Case {
    const char* command;
    const char* args;
    const char* error;
  };
  // Each error names the key and the command. Both -1 and 1.5 fail the unsigned 64-bit integer
  // read, and open_entry reports its missing `name` even though `password` is present.
  const std::vector<Case> cases = {
      {"extract", "{}", "invalid args `archive` for command `extract`: missing required key `archive`"},
      {"compress", R"({"inputs":["/a"],"volumeSize":-1})",
       "invalid args `volumeSize` for command `compress`: invalid value: -1, expected an integer "
       "from 0 to 18446744073709551615"},
      {"compress", R"({"inputs":["/a"],"volumeSize":1.5})",
       "invalid args `volumeSize` for command `compress`: invalid value: 1.5, expected an integer "
       "from 0 to 18446744073709551615"},
      {"compress", R"({"inputs":"/a"})",
       "invalid args `inputs` for command `compress`: invalid type: a string, expected an array "
       "of strings"},
      {"inspect_paths", R"({"paths":null})",
       "invalid args `paths` for command `inspect_paths`: invalid type: null, expected an array "
       "of strings"},
      {"open_entry", R"({"archive":"/a.zip","password":null})",
       "invalid args `name` for command `open_entry`: missing required key `name`"},
  };
  // The flag is set first, so every case shows that an argument error answers before
  // dispatch_command reaches the point where it clears the flag.
  cancel.store(true);
  for (const Case& c : cases) {
    const CommandOutcome outcome = call(c.command, c.args);
    ASSERT_FALSE(outcome) << c.command;
    EXPECT_EQ(outcome.error(), c.error);
    EXPECT_TRUE(cancel.load()) << c.command;
  }
}

TEST_F(DispatcherTest, AboutInfoKeysAndFormatLists) {
  const CommandOutcome about = call("about_info");
  ASSERT_TRUE(about);
  std::vector<std::string> keys;
  for (const auto& [key, value] : about->items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "arch", "website", "copyright", "creates",
                                            "reads", "notices", "donate"}));
  EXPECT_EQ((*about)["version"], "0.1.2");
  EXPECT_EQ((*about)["arch"], "64 bits");
  EXPECT_EQ(dump_compact((*about)["creates"]),
            R"(["zip","7z","tar.gz","tar.xz","tar.bz2","tar","gz","xz","bz2"])");
  EXPECT_EQ(dump_compact((*about)["reads"]), R"(["rar","zst","tar.zst"])");
  EXPECT_TRUE((*about)["notices"].is_null());
}

TEST_F(DispatcherTest, CancelAndStartupArgsRunInPlace) {
  startup.deliver({"open", {"/a.zip"}}, [](const StartupRequest&) {});
  const CommandOutcome first = call("startup_args");
  ASSERT_TRUE(first);
  EXPECT_EQ(dump_compact(*first), R"([{"action":"open","paths":["/a.zip"]}])");
  // The second call returns an empty list, so startup_args hands each delivered request out only
  // once.
  EXPECT_EQ(dump_compact(*call("startup_args")), "[]");

  const CommandOutcome cancelled = call("cancel");
  ASSERT_TRUE(cancelled);
  EXPECT_TRUE(cancelled->is_null());
  EXPECT_TRUE(cancel.load());
}

// A table of test commands whose bodies block until released, so the test can look at
// the state while they run.
class WorkerCommandsTest : public DispatcherTest {
 protected:
  WorkerCommandsTest() {
    // Each body counts its start, blocks until release, then returns the cancel flag as it reads
    // it at that moment, so a cancel sent during the run shows up as true.
    auto blocking_body = [this](CommandContext& ctx, const CommandArgs&) -> CommandOutcome {
      ++started;
      released.wait();
      return Json(ctx.cancel.load());
    };
    // progress_cmd and plain_cmd differ only in clears_cancel; throws_with_stand_in has Json("")
    // as when_no_result.
    table = {
        {"progress_cmd", Runs::Worker, true, {}, blocking_body, std::nullopt},
        {"plain_cmd", Runs::Worker, false, {}, blocking_body, std::nullopt},
        {"throws", Runs::Worker, true, {},
         [](CommandContext&, const CommandArgs&) -> CommandOutcome {
           throw std::runtime_error("fallo grave");
         },
         std::nullopt},
        {"throws_with_stand_in", Runs::Worker, false, {},
         [](CommandContext&, const CommandArgs&) -> CommandOutcome { throw 7; }, Json("")},
        {"cancel", Runs::InPlace, false, {},
         [](CommandContext& ctx, const CommandArgs&) -> CommandOutcome {
           ctx.cancel.store(true);
           return Json();
         },
         std::nullopt},
    };
  }

  std::future<CommandOutcome> start(Dispatcher& d, std::string_view name) {
    auto answer = std::make_shared<std::promise<CommandOutcome>>();
    auto future = answer->get_future();
    EXPECT_TRUE(d.dispatch_command(name, Json::object(),
                                   [answer](CommandOutcome o) { answer->set_value(o); }));
    return future;
  }

  void wait_started(int count) {
    // Polls at most 1000 times at 5 ms each, about five seconds, before the count is asserted.
    for (int i = 0; i < 1000 && started.load() < count; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(started.load(), count);
  }

  std::vector<CommandSpec> table;
  std::promise<void> release;
  // A shared_future lets several pool threads wait on the same release at once.
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> started{0};
};

TEST_F(WorkerCommandsTest, CancelFlagClearedOnAcceptanceSoALaterCancelHolds) {
  Dispatcher d(table, context, pool);
  cancel.store(true);
  auto running = start(d, "progress_cmd");
  // Already false when start returns, so the flag is cleared on the calling thread and not in the
  // pool job.
  EXPECT_FALSE(cancel.load());  // cleared before dispatch_command returned
  ASSERT_TRUE(call(d, "cancel"));
  release.set_value();
  const CommandOutcome outcome = running.get();
  ASSERT_TRUE(outcome);
  EXPECT_EQ(*outcome, Json(true));  // the body saw the cancel sent after it was accepted
}

TEST_F(WorkerCommandsTest, CommandsWithoutProgressLeaveTheFlagAndRunSideBySide) {
  Dispatcher d(table, context, pool);
  cancel.store(true);
  auto first = start(d, "plain_cmd");
  auto second = start(d, "plain_cmd");
  // Both bodies are blocked at the same time, so the pool runs two jobs side by side; plain_cmd
  // does not clear the flag.
  wait_started(2);  // both bodies run at once
  EXPECT_TRUE(cancel.load());
  release.set_value();
  EXPECT_EQ(*first.get(), Json(true));
  EXPECT_EQ(*second.get(), Json(true));
}

TEST_F(WorkerCommandsTest, PreparationRunsBeforeTheFlagIsTouchedAndHandsOverItsWork) {
  // No body, only a preparation that reads the optional `x` and captures it into the work it
  // returns.
  table.push_back({"prepared", Runs::Worker, true, {{"x", ArgKind::OptionalText}}, nullptr,
                   std::nullopt,
                   [](CommandContext&, const CommandArgs& args)
                       -> std::expected<PreparedWork, std::string> {
                     const auto x = args.optional_text("x");
                     if (!x) return std::unexpected("sin x");
                     return [value = *x](CommandContext& ctx) -> CommandOutcome {
                       return Json(value + (ctx.cancel.load() ? "+cancel" : ""));
                     };
                   }});
  Dispatcher d(table, context, pool);
  cancel.store(true);
  // Without `x` the preparation refuses, and its error text is the whole answer with no E_INTERNO
  // prefix.
  const CommandOutcome refused = call(d, "prepared");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "sin x");
  EXPECT_TRUE(cancel.load());  // a failed preparation leaves the flag

  const CommandOutcome done = call(d, "prepared", R"({"x":"hecho"})");
  ASSERT_TRUE(done);
  // No "+cancel" suffix, because the flag was cleared on acceptance, after preparation and before
  // the work ran.
  EXPECT_EQ(*done, Json("hecho"));  // the flag was cleared on acceptance
}

TEST_F(WorkerCommandsTest, WorkerWithoutResultAnswersInternalError) {
  Dispatcher d(table, context, pool);
  const CommandOutcome thrown = call(d, "throws");
  ASSERT_FALSE(thrown);
  // The runtime_error text follows E_INTERNO and the U+0001 separator.
  EXPECT_EQ(thrown.error(), "E_INTERNO\x01" "fallo grave");

  const CommandOutcome stand_in = call(d, "throws_with_stand_in");
  ASSERT_TRUE(stand_in);
  // A throw of a non-std::exception value still ends in fail, which answers the when_no_result
  // value instead of an error.
  EXPECT_EQ(*stand_in, Json(""));

  // When the pool drops the job, the last copy of the WorkerReply is destroyed unanswered, and its
  // destructor answers with the fixed reason.
  pool.shutdown();  // the job is dropped before its body runs
  const CommandOutcome dropped = call(d, "progress_cmd");
  ASSERT_FALSE(dropped);
  EXPECT_EQ(dropped.error(), "E_INTERNO\x01la tarea terminó sin entregar un resultado");
  EXPECT_EQ(started.load(), 0);
  release.set_value();
}

TEST_F(DispatcherTest, CommandWithoutBodyYetSaysSo) {
  // No body and no preparation, so the work stays empty and the pool job answers not_built.
  const std::vector<CommandSpec> table = {
      {"not_built", Runs::Worker, true, {{"archive", ArgKind::Text, true}}, nullptr,
       std::nullopt, nullptr, nullptr}};
  Dispatcher d(table, context, pool);
  cancel.store(true);
  const CommandOutcome outcome = call(d, "not_built", R"({"archive":"/a.zip"})");
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(),
            "E_INTERNO\x01la orden `not_built` no está disponible en esta versión");
  // Clearing happens on acceptance, before the job finds it has nothing to run.
  EXPECT_FALSE(cancel.load());  // a progress command clears the flag when accepted
}

}  // namespace
}  // namespace morvek::app
