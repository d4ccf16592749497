// A recording stand-in for the framework's application handle and window,
// for unit tests without a display: emits, exit requests and channel messages
// are recorded; main-thread and pool tasks run at once on the calling thread
// (or are queued, when `queue_tasks` is set).
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "framework/framework.hpp"

namespace framework::testing {

// Requests take effect on plain fields at once and leave their name in a log, so a test can check
// both the resulting state and the order of calls. The mutex guards the log alone.
class FakeWindow : public WindowHandle {
 public:
  explicit FakeWindow(std::string label = "main") : label_(std::move(label)) {}
  std::string label() const override { return label_; }
  // The comma operator runs record() first and then sets the flag; the other setters follow the
  // same pattern.
  void show() override { record("show"), visible = true; }
  void hide() override { record("hide"), visible = false; }
  void unminimize() override { record("unminimize"), minimized = false; }
  void set_focus() override { record("set_focus"); }
  // Only logged: `visible` keeps its value, so a test looks for "close" in calls().
  void close() override { record("close"); }
  bool is_visible() const override { return visible; }
  bool is_minimized() const override { return minimized; }
  // The flag lives inside geometry_, so set_geometry() can change it as well as maximize() and
  // unmaximize().
  bool is_maximized() const override { return geometry_.maximized; }
  bool is_fullscreen() const override { return fullscreen; }
  void minimize() override { record("minimize"), minimized = true; }
  void maximize() override { record("maximize"), geometry_.maximized = true; }
  void unmaximize() override { record("unmaximize"), geometry_.maximized = false; }
  void set_fullscreen(bool on) override { record("set_fullscreen"), fullscreen = on; }
  void start_dragging() override { record("start_dragging"); }
  // The factor is dropped; the log shows that a zoom was set, not which.
  void set_zoom(double) override { record("set_zoom"); }
  Geometry geometry() const override { return geometry_; }
  void set_geometry(const Geometry& g) override { record("set_geometry"), geometry_ = g; }
  double scale_factor() const override { return 1.0; }
  void* native() const override { return nullptr; }

  // Returns a copy taken under the lock, so a test can walk it while other calls are still being
  // logged.
  std::vector<std::string> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

  // Public so that a test can set a starting state, such as a hidden window, without leaving an
  // entry in the log.
  bool visible = true, minimized = false, fullscreen = false;

 private:
  void record(const char* what) {
    std::lock_guard lock(mu_);
    calls_.push_back(what);
  }
  std::string label_;
  Geometry geometry_{10, 20, 1200, 800, false};
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
};

// Records are written and copied out under mu_, which is not recursive, so no task or callback may
// run while it is held.
class FakeApp : public AppHandle {
 public:
  struct Emitted {
    std::string event;
    Json payload;
  };

  // One configured window with the same label as main_window, so the context and window() agree on
  // "main".
  FakeApp() {
    context_.identifier = "app.tolva.test";
    context_.windows.push_back({});
    context_.windows[0].label = "main";
  }

  Result<void> emit(std::string_view event, const Json& payload) override {
    std::lock_guard lock(mu_);
    // A failed emit is not recorded, so emitted() lists only the events that got through.
    if (fail_emit) return make_error(fail_emit_text);
    emitted_.push_back({std::string(event), payload});
    return {};
  }
  Result<void> send_channel(std::uint32_t id, const Json& message) override {
    std::lock_guard lock(mu_);
    channel_messages_.push_back({id, message});
    return {};
  }
  Result<void> send_channel_bytes(std::uint32_t id, Bytes bytes) override {
    std::lock_guard lock(mu_);
    channel_bytes_.push_back({id, std::move(bytes)});
    return {};
  }
  void request_exit(int code) override {
    std::lock_guard lock(mu_);
    exit_requests_.push_back(code);
  }
  // Shows up in exit_requests() as kRestartExitCode, next to ordinary exits.
  void request_restart() override { request_exit(kRestartExitCode); }
  void run_on_main_thread(std::function<void()> task) override { run(std::move(task)); }
  // True on whichever thread asks, and also while tasks are being queued.
  bool on_main_thread() const override { return true; }
  void spawn(std::function<void()> task) override { run(std::move(task)); }
  void spawn_blocking(std::function<void()> task) override { run(std::move(task)); }
  // Resetting main_window lets a test play an application whose window is gone; every label then
  // gives null.
  std::shared_ptr<WindowHandle> window(std::string_view label) override {
    if (!main_window || label != main_window->label()) return nullptr;
    return main_window;
  }
  const Context& context() const override { return context_; }
  Paths paths() const override { return paths_; }
  StateRegistry& state() override { return state_; }

  // Runs queued tasks until none is left.
  void drain() {
    // A task is taken out under the lock but run after its release, so it may emit or post again.
    // What it posts goes to the back and still runs in this drain: with A and B queued and A
    // posting C, the order is A, B, C. A task that keeps reposting itself would never let this
    // return.
    for (;;) {
      std::function<void()> t;
      {
        std::lock_guard lock(mu_);
        if (queue_.empty()) return;
        t = std::move(queue_.front());
        queue_.pop_front();
      }
      t();
    }
  }

  std::vector<Emitted> emitted() const {
    std::lock_guard lock(mu_);
    return emitted_;
  }
  std::vector<int> exit_requests() const {
    std::lock_guard lock(mu_);
    return exit_requests_;
  }
  std::vector<std::pair<std::uint32_t, Bytes>> channel_bytes() const {
    std::lock_guard lock(mu_);
    return channel_bytes_;
  }
  std::vector<std::pair<std::uint32_t, Json>> channel_messages() const {
    std::lock_guard lock(mu_);
    return channel_messages_;
  }
  void clear() {
    std::lock_guard lock(mu_);
    emitted_.clear();
    exit_requests_.clear();
  }

  // Switching this off again does not run what is already queued; that takes drain().
  bool queue_tasks = false;
  bool fail_emit = false;
  std::string fail_emit_text = "no web view";
  std::shared_ptr<FakeWindow> main_window = std::make_shared<FakeWindow>("main");
  Context context_;
  Paths paths_;

 private:
  // A direct task runs inside the caller's own call, before spawn() or run_on_main_thread()
  // returns, and without mu_ held, since it may well call emit().
  void run(std::function<void()> task) {
    if (queue_tasks) {
      std::lock_guard lock(mu_);
      queue_.push_back(std::move(task));
      return;
    }
    task();
  }
  mutable std::mutex mu_;
  std::vector<Emitted> emitted_;
  std::vector<int> exit_requests_;
  std::vector<std::pair<std::uint32_t, Json>> channel_messages_;
  std::vector<std::pair<std::uint32_t, Bytes>> channel_bytes_;
  std::deque<std::function<void()>> queue_;
  StateRegistry state_;
};

// A resolver that records its one answer.
class RecordingResolver : public Resolver {
 public:
  // The first answer wins, whichever of the three methods brings it: a reject() after a resolve()
  // changes nothing, so `ok` and the stored value stay in step.
  void resolve(Json value) override {
    std::lock_guard lock(mu_);
    if (answered) return;
    answered = true, ok = true, json = std::move(value);
  }
  void resolve_raw(Bytes bytes) override {
    std::lock_guard lock(mu_);
    if (answered) return;
    answered = true, ok = true, raw = std::move(bytes), is_raw = true;
  }
  void reject(std::string message) override {
    std::lock_guard lock(mu_);
    if (answered) return;
    answered = true, ok = false, error = std::move(message);
  }
  // Public like the results, so a test whose answer comes from another thread can lock it before
  // reading them.
  std::mutex mu_;
  bool answered = false, ok = false, is_raw = false;
  Json json;
  Bytes raw;
  std::string error;
};

}  // namespace framework::testing
