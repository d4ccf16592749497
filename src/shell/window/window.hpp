// The window "main": its events, close-to-tray, bringing it forward, and the
// debounced saving of its size, position and maximized state.
#pragma once

#include <atomic>
#include <chrono>

#include "framework/framework.hpp"

namespace app_lib::shell::window {

// Process-wide flags read by the window's close handler, a plain function.
// Whether the close button hides the window to the tray (the page's setting).
inline std::atomic<bool> CLOSE_TO_TRAY{true};
// True once the tray icon was built (set by the tray module).
inline std::atomic<bool> TRAY_ALIVE{false};

void on_window_event(framework::AppHandle& app, const framework::WindowEvent& event);
void show_main(framework::AppHandle& app);
void schedule_window_state_save(framework::AppHandle& app);
// At exit, before the application goes: ends the save thread (later moves and
// resizes are not saved).
void stop_window_state_saves();
void set_close_to_tray(bool enabled);

// The save itself (main thread): skipped while minimized or fullscreen.
void save_task(framework::AppHandle& app);

// The debouncer behind schedule_window_state_save, usable on its own: after
// `quiet` without a new poke, `fire` runs with the last handle.
class Debouncer {
 public:
  using Fire = std::function<void(framework::AppHandle&)>;
  Debouncer(std::chrono::nanoseconds quiet, Fire fire);
  ~Debouncer();
  void poke(framework::AppHandle& app);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace app_lib::shell::window
