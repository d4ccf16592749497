/*
 * Covers saving the window state, closing to the tray and showing the main window, all against a
 * fake application. Bursts of moves go through a debouncer that is timed with the real clock, so
 * that test takes about four seconds. The saving test writes a real file in a temporary directory
 * and changes the fake window between saves to see which ones reach the disk.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "framework/testing/fake_app.hpp"
#include "shell/window/window.hpp"

using namespace std::chrono_literals;
using framework::testing::FakeApp;
namespace window = app_lib::shell::window;

namespace {

TEST(WindowSave, BurstOfMovesSavesOnceAfterAQuietSecond) {
  FakeApp app;
  std::atomic<int> fired{0};
  std::atomic<long long> fired_at{0};
  // The callback stores the time before it raises the count, so a reader that sees a count of 1
  // also finds the time set.
  window::Debouncer d(1s, [&](framework::AppHandle&) {
    fired_at = std::chrono::steady_clock::now().time_since_epoch().count();
    ++fired;
  });
  // Moves every 100 ms for 2.5 s.
  auto start = std::chrono::steady_clock::now();
  // Each poke comes 100 ms after the previous one and restarts the one second wait. Without the
  // restart the callback would have fired during the 2.5 s loop.
  for (int i = 0; i < 25; ++i) {
    d.poke(app);
    std::this_thread::sleep_for(100ms);
  }
  // The loop also sleeps after its final poke, so that poke lies about 100 ms back. Sleeps can
  // overrun, which puts this estimate slightly late; the 950 ms lower bound leaves room for that.
  auto last = std::chrono::steady_clock::now() - 100ms;
  EXPECT_EQ(fired.load(), 0);
  std::this_thread::sleep_for(1400ms);
  EXPECT_EQ(fired.load(), 1);
  auto delay = std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(fired_at.load())) - last;
  EXPECT_GE(delay, 950ms);
  EXPECT_LE(delay, 1600ms);
  (void)start;
}

TEST(WindowEvents, CloseHidesToTrayOnlyWhileATrayIsAlive) {
  FakeApp app;
  bool prevented = false;
  framework::WindowEvent close{framework::WindowEvent::Kind::CloseRequested, "main"};
  close.prevent_close = [&] { prevented = true; };

  // Both flags are shared by the whole process, so the test sets them itself instead of relying on
  // their starting values.
  window::TRAY_ALIVE = false;
  window::CLOSE_TO_TRAY = true;
  window::on_window_event(app, close);
  EXPECT_FALSE(prevented);  // no tray: the close proceeds and the app quits
  EXPECT_TRUE(app.emitted().empty());

  window::TRAY_ALIVE = true;
  window::on_window_event(app, close);
  EXPECT_TRUE(prevented);
  EXPECT_FALSE(app.main_window->visible);
  ASSERT_EQ(app.emitted().size(), 1u);
  EXPECT_EQ(app.emitted()[0].event, "window-visibility-changed");

  prevented = false;
  // The tray is still alive here, so the setting alone lets the close proceed.
  window::set_close_to_tray(false);
  window::on_window_event(app, close);
  EXPECT_FALSE(prevented);
}

TEST(WindowEvents, ShowMainShowsUnminimizesFocusesAndTellsThePage) {
  FakeApp app;
  window::show_main(app);
  EXPECT_EQ(app.main_window->calls(), (std::vector<std::string>{"show", "unminimize", "set_focus"}));
  ASSERT_EQ(app.emitted().size(), 1u);
  EXPECT_EQ(app.emitted()[0].event, "window-visibility-changed");
  // Without a main window nothing is shown, and the page must not be told that visibility changed.
  FakeApp none;
  none.main_window = nullptr;
  window::show_main(none);
  EXPECT_TRUE(none.emitted().empty());
}

}  // namespace

#include <filesystem>
#include <fstream>
#include <sstream>

#include <unistd.h>

#include "framework/plugins/plugins.hpp"

namespace {

TEST(WindowSave, StateIsWrittenWholeAndSkippedWhileMinimizedOrFullscreen) {
  namespace fs = std::filesystem;
  FakeApp app;
  app.paths_.config_dir = fs::temp_directory_path() / ("tolva-ws-" + std::to_string(::getpid()));
  fs::remove_all(app.paths_.config_dir);
  // The state file's name is given only here; save_task later receives just the application.
  auto plugin = framework::plugins::window_state({".window-state.json"});
  ASSERT_TRUE(plugin->setup(app));
  const auto file = app.paths_.config_dir / ".window-state.json";
  auto read = [&] {
    std::ifstream in(file);
    std::stringstream ss;
    ss << in.rdbuf();
    // With exceptions turned off, a missing or broken file gives a discarded value, which the
    // is_object check rejects.
    return framework::Json::parse(ss.str(), nullptr, false);
  };

  window::save_task(app);
  auto saved = read();
  ASSERT_TRUE(saved.is_object());
  EXPECT_EQ(saved["main"]["width"], 1200);
  EXPECT_EQ(saved["main"]["height"], 800);
  EXPECT_EQ(saved["main"]["maximized"], false);

  // The new width of 900 differs from the saved 1200, so an unchanged file proves that the save
  // was skipped.
  app.main_window->set_geometry({5, 6, 900, 700, true});
  app.main_window->minimized = true;
  window::save_task(app);
  EXPECT_EQ(read()["main"]["width"], 1200);  // minimized: the saved state stays
  app.main_window->minimized = false;
  app.main_window->fullscreen = true;
  window::save_task(app);
  EXPECT_EQ(read()["main"]["width"], 1200);  // fullscreen: likewise
  app.main_window->fullscreen = false;
  // The geometry is the same as during the skipped saves; clearing both flags is what lets it
  // through.
  window::save_task(app);
  EXPECT_EQ(read()["main"]["width"], 900);
  EXPECT_EQ(read()["main"]["maximized"], true);

  // Nothing but the state file is left behind (the temporary file was renamed).
  std::size_t files = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(app.paths_.config_dir)) ++files;
  EXPECT_EQ(files, 1u);
  fs::remove_all(app.paths_.config_dir);
}

}  // namespace
