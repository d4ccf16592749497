#include "shell/quit/quit.hpp"

#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <system_error>
#include <thread>

#include "framework/log.hpp"

namespace app_lib::shell::quit {

namespace {

constexpr std::string_view kTarget = "app_lib::shell::quit";
// The teardown timer: one joinable thread that waits out the window unless
// it is stopped first. Process-wide, as the run-event handler that starts it
// and the exit that stops it are plain functions. It only uses the
// application, which outlives it: the exit (or stop_teardown_timer) stops and
// joins it before the application goes.
std::mutex g_timer_mu;
std::jthread g_timer;

void start_teardown_timer(framework::AppHandle& app) {
  std::lock_guard lock(g_timer_mu);
  g_timer = std::jthread();  // an earlier timer is stopped and joined
  try {
    g_timer = std::jthread([&app](std::stop_token stop) {
      std::mutex mu;
      std::condition_variable_any cv;
      std::unique_lock lock(mu);
      // Waits the full time unless stopped (a spurious wake-up waits on).
      cv.wait_for(lock, stop, kTeardownWindow, [] { return false; });
      if (stop.stop_requested()) return;
      framework::log::info(kTarget, "[Exit] teardown window elapsed — exiting");
      app.request_exit(0);
    });
  } catch (const std::system_error& e) {
    // Without a timer nothing but the page would end the wait: exit now.
    framework::log::logf(framework::log::Level::Warn, kTarget, "[Exit] could not start the teardown timer: {}",
                         e.what());
    app.request_exit(0);
  }
}

}  // namespace

void on_run_event(framework::AppHandle& app, const framework::RunEvent& event) {
  using Kind = framework::RunEvent::Kind;
  switch (event.kind) {
    case Kind::Reopen:
      if (auto hooks = app.state_of<Hooks>(); hooks && hooks->show_main) hooks->show_main(app);
      return;
    case Kind::ExitRequested: {
      if (event.code == framework::kRestartExitCode) {
        QUIT_TEARDOWN_STARTED.store(true);
        framework::log::info(kTarget, "[Exit] restart requested — relaunching");
        return;
      }
      if (QUIT_TEARDOWN_STARTED.exchange(true)) {
        framework::log::info(kTarget, "[Exit] exit requested (teardown already ran)");
        return;
      }
      framework::log::info(kTarget, "[Exit] exit requested — running frontend teardown first");
      event.prevent_exit();
      auto emitted = app.emit("app-will-quit", nullptr);
      if (!emitted) {
        framework::log::logf(framework::log::Level::Warn, kTarget, "[Exit] could not reach the frontend: {}",
                             emitted.error());
        app.request_exit(0);
        return;
      }
      start_teardown_timer(app);
      return;
    }
    case Kind::Exit:
      framework::log::info(kTarget, "[Exit] shutting down");
      stop_teardown_timer();
      return;
    case Kind::Opened:
      if (auto hooks = app.state_of<Hooks>(); hooks && hooks->opened_urls) hooks->opened_urls(app, event.urls);
      return;
    default: return;
  }
}

void stop_teardown_timer() {
  std::jthread timer;
  {
    std::lock_guard lock(g_timer_mu);
    timer = std::move(g_timer);
  }
  // Leaving scope stops and joins it (the exit runs on the main thread, never
  // on the timer's).
}

void quit_now(framework::AppHandle& app) {
  QUIT_TEARDOWN_STARTED.store(true);
  app.request_exit(0);
}

}  // namespace app_lib::shell::quit
