/*
 * Sends commands through the dispatcher with a fake app and checks the recorded answers and the
 * side effects. call() builds the request, runs it and returns both the handled flag and the
 * resolver, so a test can tell an unknown name from a command that answered with an error. Several
 * tests also read global atomics, which outlive the FakeApp of a single test. Checks of a starting
 * value therefore hold only if nothing earlier in the same process has changed it.
 */
#include <gtest/gtest.h>

#include <set>

#include "commands/commands.hpp"
#include "framework/testing/fake_app.hpp"
#include "framework/testing/log_capture.hpp"
#include "shell/launch/launch.hpp"
#include "shell/quit/quit.hpp"
#include "shell/window/window.hpp"

using framework::testing::FakeApp;
using framework::testing::RecordingResolver;
namespace cmd = app_lib::commands;

namespace {

struct Outcome {
  bool handled;
  // Shared with the request, so the answer stays readable after the Invoke is gone.
  std::shared_ptr<RecordingResolver> r;
};

// Fills in both the raw text and the parsed body from the same string. `json` must be well formed,
// because Json::parse throws before the dispatcher is reached. Tests read the resolver as soon as
// this returns, so they rely on the answer having been given by then.
Outcome call(FakeApp& app, const std::string& name, const std::string& json = "{}") {
  framework::Invoke inv;
  inv.command = name;
  inv.body.json_text = json;
  inv.body.json = framework::Json::parse(json);
  auto r = std::make_shared<RecordingResolver>();
  inv.resolver = r;
  inv.app = &app;
  bool handled = cmd::commands(inv);
  return {handled, r};
}

TEST(Dispatcher, UnknownNamesAreNotHandled) {
  FakeApp app;
  // Covers an unregistered name, wrong letter case, a mere prefix of quit_now, the empty string
  // and a name longer than the 30 characters allowed below.
  for (const char* name :
       {"register_game_hotkey", "QUIT_NOW", "Quit_now", "quit", "", "a_very_long_command_name_beyond_30"}) {
    auto o = call(app, name);
    EXPECT_FALSE(o.handled) << name;
    // Returning false is not enough: the resolver must be untouched as well.
    EXPECT_FALSE(o.r->answered) << name;
  }
}

TEST(Dispatcher, CommandNamesAreUniqueAndWithinLengthBounds) {
  // Shared by all four groups, so a name used in two different groups is caught too.
  std::set<std::string_view> seen;
  for (auto group : {cmd::system_commands(), cmd::shell_commands(), cmd::capture_commands(), cmd::clip_commands()})
    for (const auto& c : group) {
      EXPECT_TRUE(seen.insert(c.name).second) << c.name;
      // quit_now, with 8 characters, sits exactly on the lower bound.
      EXPECT_GE(c.name.size(), 8u);
      EXPECT_LE(c.name.size(), 30u);
      // Compares addresses, not names: find_command has to return the very entry that the group
      // lists, not a copy of it.
      EXPECT_EQ(cmd::find_command(c.name), &c);
    }
}

// A body that throws fails its own call only: the page gets the error, the
// failure is logged, and the next call is answered as usual. Every kind of
// command (inline, async, blocking) goes through run_command.
TEST(Dispatcher, AThrowingBodyAnswersAnErrorAndLaterCallsGoOn) {
  auto log = framework::testing::LogCapture::install();
  FakeApp app;
  struct Case {
    const char* what;
    cmd::Body body;
    // Null where the text after the prefix comes from the JSON parser; then only the prefix is
    // checked.
    const char* error;
  };
  // An std::exception contributes its what() text to the error, while a thrown int has none, so
  // that message ends after "failed".
  const Case cases[] = {
      {"std exception", [](cmd::Call&) -> framework::Result<cmd::Reply> { throw std::runtime_error("boom"); },
       "command throwing_body failed: boom"},
      {"JSON error",
       [](cmd::Call&) -> framework::Result<cmd::Reply> { return cmd::Reply(framework::Json::parse("{")); }, nullptr},
      {"anything else", [](cmd::Call&) -> framework::Result<cmd::Reply> { throw 42; }, "command throwing_body failed"},
  };
  for (const auto& c : cases) {
    {
      // This command is in no table, so it goes to run_command directly instead of through call().
      const cmd::Command thrower{"throwing_body", cmd::Runs::Async, c.body};
      framework::Invoke inv;
      inv.command = "throwing_body";
      inv.body.json_text = "{}";
      inv.body.json = framework::Json::object();
      auto r = std::make_shared<RecordingResolver>();
      inv.resolver = r;
      inv.app = &app;
      cmd::run_command(thrower, inv);
      // ASSERT, because the checks that follow make sense only for an answered call.
      ASSERT_TRUE(r->answered) << c.what;
      EXPECT_FALSE(r->ok) << c.what;
      if (c.error)
        EXPECT_EQ(r->error, c.error) << c.what;
      else
        EXPECT_EQ(r->error.rfind("command throwing_body failed: ", 0), 0u) << c.what << ": " << r->error;
      // The log record has to carry the same text that the page received.
      EXPECT_TRUE(log->contains(framework::log::Level::Error, "app_lib::commands", r->error)) << c.what;
      // The next call is answered.
      EXPECT_EQ(call(app, "set_keep_awake", R"({"level":"display"})").r->json, nullptr) << c.what;
    }
  }
}

TEST(Dispatcher, SystemCommands) {
  FakeApp app;
  // The name is known, so the call counts as handled even though its answer is an error.
  auto idle = call(app, "get_system_idle_ms");
  EXPECT_TRUE(idle.handled);
  EXPECT_EQ(idle.r->error, "System idle tracking is not supported on this platform.");

  EXPECT_EQ(call(app, "set_keep_awake", R"({"level":"display"})").r->json, nullptr);
  EXPECT_EQ(call(app, "set_unread_badge", R"({"count":3})").r->json, nullptr);
  EXPECT_EQ(call(app, "set_unread_badge", R"({"count":-3})").r->error,
            "invalid args `count` for command `set_unread_badge`: invalid value: integer `-3`, expected u32");

  // The largest u32 is the value before any set_stream_watchers call; the test needs it untouched
  // at this point.
  EXPECT_EQ(cmd::STREAM_WATCHERS.load(), 4294967295u);
  // `count` is valid here and only `midDemand` is not. The unchanged counter below shows that the
  // arguments are all decoded before anything is stored.
  EXPECT_FALSE(call(app, "set_stream_watchers", R"({"count":2,"midDemand":"x"})").r->ok);
  EXPECT_EQ(cmd::STREAM_WATCHERS.load(), 4294967295u);
  EXPECT_TRUE(call(app, "set_stream_watchers", R"({"count":2,"midDemand":null})").r->ok);
  EXPECT_EQ(cmd::STREAM_WATCHERS.load(), 2u);

  EXPECT_TRUE(call(app, "notify_viewer_joined").r->ok);
  EXPECT_TRUE(cmd::RAMP_REARM_REQUESTED.load());

  EXPECT_TRUE(call(app, "set_close_to_tray", R"({"enabled":false})").r->ok);
  EXPECT_FALSE(app_lib::shell::window::CLOSE_TO_TRAY.load());
}

TEST(Dispatcher, TakeLaunchUrlOnceThenDeliveriesBecomeEvents) {
  FakeApp app;
  auto state = std::make_shared<app_lib::shell::launch::LaunchUrl>();
  state->url = "tolva://invite/abc";
  // The state must be registered before the first delivery, so that deliver() and take_launch_url
  // work on the same URL.
  app.state().manage(state);
  (void)app_lib::shell::launch::deliver(app, "tolva://invite/one");
  (void)app_lib::shell::launch::deliver(app, "tolva://invite/two");
  // Until the first take, deliveries are stored and not emitted. The latest one wins: "two" has
  // replaced both "abc" and "one".
  EXPECT_TRUE(app.emitted().empty());
  EXPECT_EQ(call(app, "take_launch_url").r->json, "tolva://invite/two");
  // Taking clears the stored URL, so a second take answers null.
  EXPECT_EQ(call(app, "take_launch_url").r->json, nullptr);
  (void)app_lib::shell::launch::deliver(app, "tolva://invite/three");
  // The first take switches later deliveries to events, even though no URL was pending at the
  // second take.
  ASSERT_EQ(app.emitted().size(), 1u);
  EXPECT_EQ(app.emitted()[0].event, "deep-link-url");
  EXPECT_EQ(app.emitted()[0].payload, "tolva://invite/three");
  // A URL sent as an event is not stored as well, so the page does not get it twice.
  EXPECT_EQ(call(app, "take_launch_url").r->json, nullptr);
}

TEST(Dispatcher, QuitNowRequestsAnExitThatPasses) {
  FakeApp app;
  EXPECT_EQ(call(app, "quit_now").r->json, nullptr);
  EXPECT_TRUE(app_lib::shell::quit::QUIT_TEARDOWN_STARTED.load());
  // Exactly one exit request, with code 0.
  EXPECT_EQ(app.exit_requests(), std::vector<int>{0});
}

}  // namespace
