/*
 * Tests the router against fakes that answer synchronously: ScriptedDialogs replies with a preset
 * answer and records what it was given, and CountingWindow logs each call and compares launch
 * counts with `sent`. route runs handle and blocks until the single reply arrives, returning its
 * transport text. The free helpers are tested directly: message reading with its depth limit, the
 * URL scheme check and the save-path extension.
 */
#include "app/shell_router.h"

#include <future>

#include <gtest/gtest.h>

#include "app/command_table.h"
#include "app/recording_opener.h"
#include "app/test_fakes.h"

namespace morvek::app {
namespace {

// Each call answers at once, inside the call, with `answer`; confirm reports true only when answer
// is JSON true, and `seen` keeps the options, or confirm's message.
class ScriptedDialogs final : public Dialogs {
 public:
  void open(const Json& options, std::function<void(Json)> done) override {
    seen.push_back(options);
    done(answer);
  }
  void save(const Json& options, std::function<void(Json)> done) override {
    seen.push_back(options);
    done(answer);
  }
  void confirm(const std::string& message, const Json&, std::function<void(bool)> done) override {
    seen.push_back(message);
    done(answer == Json(true));
  }
  Json answer;
  std::vector<Json> seen;
};

class CountingWindow final : public WindowControl {
 public:
  void close() override { actions.push_back("close"); }
  bool close_after_launches(size_t launches) override {
    actions.push_back("close after " + std::to_string(launches));
    // True only when the page counted exactly the launches sent, as when none are still on their
    // way.
    return launches == sent;
  }
  void focus() override { actions.push_back("focus"); }
  void unminimize() override { actions.push_back("unminimize"); }
  std::vector<std::string> actions;
  size_t sent = 0;
};

class ShellRouterTest : public ::testing::Test, protected testing::BackendDoubles {
 protected:
  std::string route(std::string_view op, const char* payload) {
    // A second reply would make set_value throw, so each route also checks that handle answers
    // only once; get() waits even when the reply comes from another thread.
    std::promise<std::string> answer;
    router.handle(op, Json::parse(payload),
                  [&answer](CommandOutcome outcome) { answer.set_value(reply_text(outcome)); });
    return answer.get_future().get();
  }

  BlockingPool pool;
  Dispatcher dispatcher{command_table(), context, pool};
  ScriptedDialogs dialogs;
  CountingWindow window;
  ShellRouter router{dispatcher, dialogs, opener, window};
};

TEST_F(ShellRouterTest, InvokeRepliesWithResultOrErrorText) {
  EXPECT_EQ(route("invoke", R"({"command":"cancel"})"), R"({"ok":true,"value":null})");
  // "compres" is not in the command table, so the dispatcher's unknown-command text comes back.
  EXPECT_EQ(route("invoke", R"({"command":"compres","args":{}})"),
            R"({"ok":false,"error":"command compres not found"})");
  EXPECT_EQ(route("invoke", R"({"command":"suggest_output","args":{"inputs":[]}})"),
            R"({"ok":true,"value":""})");
}

TEST_F(ShellRouterTest, OpenerTakesOnlyWebMailAndPhoneAddresses) {
  for (const char* url : {"https://morvek.app", "HTTP://x", "mailto:a@b.c", "tel:+34"}) {
    EXPECT_TRUE(is_openable_url(url)) << url;
  }
  // Each refusal covers a different case: a file scheme, script, a bare path, an empty string and
  // another network scheme.
  for (const char* url : {"file:///etc/passwd", "javascript:alert(1)", "/usr/bin/x", "", "ftp://x"}) {
    EXPECT_FALSE(is_openable_url(url)) << url;
  }
  EXPECT_EQ(route("opener.url", R"({"url":"file:///etc/passwd"})"),
            R"({"ok":false,"error":"Solo se pueden abrir direcciones web, de correo o de teléfono"})");
  EXPECT_EQ(route("opener.url", R"({"url":"https://morvek.app"})"), R"({"ok":true,"value":null})");
  opener.fail_with("no hay gestor de archivos");
  EXPECT_EQ(route("opener.reveal", R"({"path":"/x/a.zip"})"),
            R"({"ok":false,"error":"no hay gestor de archivos"})");
  // Two entries: the accepted https open and the reveal; the refused file address never reached
  // the opener.
  ASSERT_EQ(opener.log().size(), 2u);
  EXPECT_EQ(opener.log()[1].action, "reveal_item");
  EXPECT_EQ(opener.log()[1].target, "/x/a.zip");
}

TEST_F(ShellRouterTest, DialogsAndWindowControl) {
  dialogs.answer = Json::array({"/a", "/b"});
  EXPECT_EQ(route("dialog.open", R"({"multiple":true})"), R"({"ok":true,"value":["/a","/b"]})");
  dialogs.answer = "/x/copia";
  // "copia" has no extension, so the first filter's "exe" is added.
  EXPECT_EQ(route("dialog.save", R"({"filters":[{"name":"Autoextraíble","extensions":["exe"]}]})"),
            R"({"ok":true,"value":"/x/copia.exe"})");
  dialogs.answer = Json();
  // Cancelling gives null, with no filters to apply.
  EXPECT_EQ(route("dialog.save", R"({})"), R"({"ok":true,"value":null})");
  dialogs.answer = true;
  EXPECT_EQ(route("dialog.confirm", R"({"message":"¿Seguro?","kind":"warning"})"),
            R"({"ok":true,"value":true})");
  // confirm records the message, not the options.
  EXPECT_EQ(dialogs.seen.back(), Json("¿Seguro?"));

  route("window.unminimize", "{}");
  route("window.focus", "{}");
  route("window.close", "{}");
  EXPECT_EQ(window.actions, (std::vector<std::string>{"unminimize", "focus", "close"}));
  // The page's own close names the launches it received; the window's answer goes back.
  window.actions.clear();
  window.sent = 2;
  // With 2 launches sent, a page that received 1 gets false and one that received 2 gets true.
  EXPECT_EQ(route("window.close", R"({"launches":1})"), R"({"ok":true,"value":false})");
  EXPECT_EQ(route("window.close", R"({"launches":2})"), R"({"ok":true,"value":true})");
  // A count that is no count is a plain close.
  EXPECT_EQ(route("window.close", R"({"launches":-1})"), R"({"ok":true,"value":null})");
  EXPECT_EQ(route("window.close", R"({"launches":"2"})"), R"({"ok":true,"value":null})");
  EXPECT_EQ(window.actions, (std::vector<std::string>{"close after 1", "close after 2", "close", "close"}));
  EXPECT_EQ(route("window.fly", "{}"), R"({"ok":false,"error":"operación desconocida: window.fly"})");
}

TEST(ReadShellMessage, ObjectsWithAnOpWithinTheDepthLimit) {
  // The "[{" inside a text value must neither count towards depth nor break parsing.
  const auto call = read_shell_message(R"({"op":"invoke","payload":{"command":"x","args":{"a":"[{"}}})");
  ASSERT_TRUE(call);
  EXPECT_EQ(call->op, "invoke");
  EXPECT_EQ(call->payload["args"]["a"], "[{");
  const auto bare = read_shell_message(R"({"op":"window.close"})");
  ASSERT_TRUE(bare);
  EXPECT_TRUE(bare->payload.is_null());
  // Refused in turn: empty text, an array, an object without op, a numeric op, unterminated JSON
  // and a misspelled literal.
  for (const char* bad : {"", "[]", "{}", R"({"op":5})", R"({"op":"x")", "nul"}) {
    EXPECT_FALSE(read_shell_message(bad)) << bad;
  }

  // Nesting up to the limit is read; one level more, or 50,000, is refused without
  // exhausting the stack. Brackets inside strings do not count.
  auto nested = [](size_t depth) {
    // The object is one level and each '[' one more, so nested(3) is
    // {"op":"invoke","payload":[["]]"]]}, depth 3, whose "]]" is text.
    return R"({"op":"invoke","payload":)" + std::string(depth - 1, '[') + "\"]]\"" +
           std::string(depth - 1, ']') + "}";
  };
  EXPECT_TRUE(read_shell_message(nested(kMaxJsonDepth)));
  EXPECT_FALSE(read_shell_message(nested(kMaxJsonDepth + 1)));
  EXPECT_FALSE(read_shell_message(nested(50'000)));
  // The depth limit turns 50,000 levels into a discarded value instead of deep recursion.
  EXPECT_TRUE(parse_json(std::string(50'000, '[') + std::string(50'000, ']')).is_discarded());
  // The second argument is the depth limit: this array holding an object holding an array is 3
  // deep, read at 3 and discarded at 2; the escaped quote keeps "[[[[" inside the string.
  EXPECT_EQ(parse_json(R"(["\"[[[[", {"a":[1]}])", 3), Json::parse(R"(["\"[[[[", {"a":[1]}])"));
  EXPECT_TRUE(parse_json(R"(["\"[[[[", {"a":[1]}])", 2).is_discarded());
}

TEST(WithFilterExtension, AddedOnlyWhenTheNameHasNone) {
  const Json exe = Json::parse(R"([{"name":"x","extensions":["exe","bin"]}])");
  // Only "exe", the first extension, is ever added; "bin" is not.
  EXPECT_EQ(with_filter_extension("/x/datos", exe), "/x/datos.exe");
  EXPECT_EQ(with_filter_extension("/x/datos.tar", exe), "/x/datos.tar");
  EXPECT_EQ(with_filter_extension("/x.d/datos", exe), "/x.d/datos.exe");
  EXPECT_EQ(with_filter_extension("/x/.profile", exe), "/x/.profile.exe");
  EXPECT_EQ(with_filter_extension("/x/datos", Json()), "/x/datos");
  // A "*" filter leaves a bare name unchanged.
  EXPECT_EQ(with_filter_extension("/x/datos", Json::parse(R"([{"name":"all","extensions":["*"]}])")),
            "/x/datos");
}

}  // namespace
}  // namespace morvek::app
