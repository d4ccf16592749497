/*
 * Drives the exit protocol by handing made-up run events to quit::on_run_event and checking what a
 * fake application and a log sink recorded. An ordinary first exit request is held while the page
 * is told to tear down. The exit then goes through by one of several ways: quit_now, a second
 * request, a failed emit or a timer that runs out. Restart requests and the final Exit event
 * follow their own paths, and the last test covers the hooks for reopening and opened URLs.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "framework/log.hpp"
#include "framework/testing/fake_app.hpp"
#include "shell/quit/quit.hpp"

using framework::RunEvent;
using framework::testing::FakeApp;
namespace quit = app_lib::shell::quit;

namespace {

// Collects log lines of the exit protocol.
struct Lines : framework::log::Sink {
  // Guards lines, because the teardown timer logs from its own thread while the test thread may be
  // reading.
  std::mutex mu;
  std::vector<std::string> lines;
  bool enabled(framework::log::Level, std::string_view) const override { return true; }
  void write(framework::log::Level, std::string_view, std::string_view m) override {
    std::lock_guard lock(mu);
    lines.emplace_back(m);
  }
  // Returns a copy made under the lock, so callers can compare it while logging goes on.
  std::vector<std::string> get() {
    std::lock_guard lock(mu);
    return lines;
  }
};

struct Outcome {
  bool prevented;
};

// Plays the framework's part for one exit request and reports whether the handler held it. The
// prevent callback writes to a local variable, so it counts only when called before on_run_event
// returns.
Outcome exit_requested(FakeApp& app, std::optional<int> code) {
  bool prevented = false;
  RunEvent ev;
  ev.kind = RunEvent::Kind::ExitRequested;
  ev.code = code;
  ev.prevent = [&] { prevented = true; };
  quit::on_run_event(app, ev);
  return {prevented};
}

class ExitProtocol : public ::testing::Test {
 protected:
  void SetUp() override { framework::log::install(lines); }
  // Runs before the fixture's members are destroyed, so the sink is detached while the application
  // still exists.
  void TearDown() override { framework::log::install(nullptr); }
  std::shared_ptr<Lines> lines = std::make_shared<Lines>();
  FakeApp app;
};

TEST_F(ExitProtocol, FirstRequestIsHeldAndAnnouncedThenQuitNowPasses) {
  EXPECT_TRUE(exit_requested(app, 0).prevented);
  ASSERT_EQ(app.emitted().size(), 1u);
  EXPECT_EQ(app.emitted()[0].event, "app-will-quit");
  EXPECT_EQ(app.emitted()[0].payload, nullptr);
  // The fake only records the exit request. The test therefore sends the follow-up ExitRequested
  // event itself, and that one has to pass without a second announcement.
  quit::quit_now(app);
  ASSERT_EQ(app.exit_requests(), std::vector<int>{0});
  EXPECT_FALSE(exit_requested(app, 0).prevented);
  EXPECT_EQ(app.emitted().size(), 1u);
  EXPECT_EQ(lines->get(), (std::vector<std::string>{"[Exit] exit requested — running frontend teardown first",
                                                    "[Exit] exit requested (teardown already ran)"}));
}

TEST_F(ExitProtocol, SecondRequestPassesAtOnce) {
  EXPECT_TRUE(exit_requested(app, std::nullopt).prevented);
  EXPECT_FALSE(exit_requested(app, std::nullopt).prevented);
  EXPECT_EQ(app.emitted().size(), 1u);
}

// A restart also ends the holding phase: the code 0 request after it would otherwise be held as a
// first request and announced to the page.
TEST_F(ExitProtocol, RestartIsNeverHeldAndLaterRequestsPass) {
  EXPECT_FALSE(exit_requested(app, framework::kRestartExitCode).prevented);
  EXPECT_FALSE(exit_requested(app, 0).prevented);
  EXPECT_TRUE(app.emitted().empty());
  EXPECT_EQ(lines->get()[0], "[Exit] restart requested — relaunching");
}

TEST_F(ExitProtocol, UnreachablePageExitsAtOnce) {
  app.fail_emit = true;
  app.fail_emit_text = "no web view";
  // The original request is still prevented, but an exit with code 0 is asked for before the call
  // returns, since no page can finish its teardown.
  EXPECT_TRUE(exit_requested(app, 0).prevented);
  EXPECT_EQ(app.exit_requests(), std::vector<int>{0});
  EXPECT_EQ(lines->get()[1], "[Exit] could not reach the frontend: no web view");
}

TEST_F(ExitProtocol, TimerExitsAfterTheTeardownWindow) {
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(exit_requested(app, 0).prevented);
  EXPECT_TRUE(app.exit_requests().empty());
  // Polls until the timer asks for the exit. The five second limit turns a timer that never fires
  // into a failed assertion instead of a hang.
  while (app.exit_requests().empty() && std::chrono::steady_clock::now() - start < std::chrono::seconds(5))
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(app.exit_requests(), std::vector<int>{0});
  // The clock was started before the request, so the measured time includes the whole window and
  // cannot come out shorter than it.
  EXPECT_GE(waited, std::chrono::milliseconds(1200));
  EXPECT_EQ(lines->get().back(), "[Exit] teardown window elapsed — exiting");
}

// The exit stops and joins a teardown timer still waiting: once the exit event
// is handled no thread is left that could reach the application.
TEST_F(ExitProtocol, ExitStopsTheWaitingTimer) {
  EXPECT_TRUE(exit_requested(app, 0).prevented);
  RunEvent ev;
  ev.kind = RunEvent::Kind::Exit;
  quit::on_run_event(app, ev);
  // The Exit event arrives well inside the teardown window, so an exit request here would mean the
  // timer had fired early instead of being stopped.
  EXPECT_TRUE(app.exit_requests().empty());
  EXPECT_EQ(lines->get().back(), "[Exit] shutting down");
}

TEST_F(ExitProtocol, ShuttingDownLineOnExit) {
  RunEvent ev;
  ev.kind = RunEvent::Kind::Exit;
  quit::on_run_event(app, ev);
  EXPECT_EQ(lines->get(), std::vector<std::string>{"[Exit] shutting down"});
  EXPECT_TRUE(app.emitted().empty());
}

// Reopen and opened URLs reach the hooks kept in the application's own state;
// an application without hooks ignores them.
TEST(RunEventHooks, ReopenAndOpenedReachTheApplicationsHooks) {
  FakeApp without;
  RunEvent reopen;
  reopen.kind = RunEvent::Kind::Reopen;
  RunEvent opened;
  opened.kind = RunEvent::Kind::Opened;
  opened.urls = {"tolva://invite/abc", "tolva://dm/1"};
  // No assertion follows these two calls; returning normally without registered hooks is the
  // check.
  quit::on_run_event(without, reopen);
  quit::on_run_event(without, opened);

  FakeApp app;
  std::vector<framework::AppHandle*> shown;
  std::vector<std::string> urls;
  app.state().manage(std::make_shared<quit::Hooks>(quit::Hooks{
      [&](framework::AppHandle& a) { shown.push_back(&a); },
      [&](framework::AppHandle&, const std::vector<std::string>& u) { urls.insert(urls.end(), u.begin(), u.end()); }}));
  quit::on_run_event(app, reopen);
  quit::on_run_event(app, opened);
  // Comparing addresses shows that the hook received this very application and ran exactly once.
  EXPECT_EQ(shown, std::vector<framework::AppHandle*>{&app});
  EXPECT_EQ(urls, opened.urls);
}

}  // namespace
