// The exit protocol: the first exit request is held back while the page tears
// down ("app-will-quit"); the page's quit_now, a 1.2 s timer, restarts and
// every later request pass.
#pragma once

#include <atomic>
#include <chrono>

#include "framework/framework.hpp"

namespace app_lib::shell::quit {

// Set once the exit's teardown has begun (or a restart skips it); shared by
// the run-event handler and the quit command, which have only the application.
inline std::atomic<bool> QUIT_TEARDOWN_STARTED{false};

inline constexpr std::chrono::nanoseconds kTeardownWindow = std::chrono::seconds(1) + std::chrono::milliseconds(200);

// The run-event handler handed to the event loop.
void on_run_event(framework::AppHandle& app, const framework::RunEvent& event);

// Stops and joins the teardown timer if it runs (the exit event does this, so
// the timer never outlives the application it asks to exit).
void stop_teardown_timer();

// Body of the quit_now command.
void quit_now(framework::AppHandle& app);

// Hooks for the reopen and opened-URL run events, kept in the application's
// managed state by start-up (so this module does not depend on the window and
// launch modules).
struct Hooks {
  std::function<void(framework::AppHandle&)> show_main;
  std::function<void(framework::AppHandle&, const std::vector<std::string>&)> opened_urls;
};

}  // namespace app_lib::shell::quit
