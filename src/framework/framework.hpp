// The desktop web-view application framework the program is written against:
// one builder with plugins, managed state and hooks; an application handle
// for emitting events, exiting and reaching windows; IPC commands with JSON
// or raw bodies answered through a resolver; run events and window events.
//
// The Qt implementation lives in qt/; testing/ has a recording fake.
#pragma once

#include <any>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/assets.hpp"
#include "framework/result.hpp"

namespace framework {

using Json = nlohmann::ordered_json;  // keeps keys in insertion order on the wire
using Bytes = std::vector<std::uint8_t>;

// Exit code with which the process plugin asks for a relaunch.
inline constexpr int kRestartExitCode = 2147483647;

// ---------------------------------------------------------------- config

struct WindowConfig {
  std::string label;
  std::string title;
  std::string url;  // page path inside the embedded assets, e.g. "index.html"
  double width = 800, height = 600;
  double min_width = 0, min_height = 0;
  bool resizable = true, maximizable = true, minimizable = true, closable = true;
  bool fullscreen = false, maximized = false, visible = true, focus = true;
  bool decorations = true, transparent = false, shadow = true, devtools = false;
  bool overlay_title_bar = false, hidden_title = false;
  bool drag_drop_enabled = false;
  std::uint8_t background[4] = {255, 255, 255, 255};
};

struct PackageInfo {
  std::string name;
  std::string version;
  std::string description;
  std::string authors;
  std::string crate_name;  // executable name
};

// One grant of the page's permission list: a plugin command the page may call
// and, where the plugin takes one, the scope of the grant.
struct PermissionGrant {
  std::vector<std::string> windows;
  std::vector<std::string> allow_urls;   // glob patterns (opener URLs)
  std::vector<std::string> allow_paths;  // path patterns with $VARIABLES
};

// Everything the framework needs before the first window: compiled in.
struct Context {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string origin_scheme;  // scheme the embedded page is served under
  std::string origin_host;
  std::string user_agent;
  std::vector<WindowConfig> windows;
  Json plugins = Json::object();  // plugin name -> settings
  PackageInfo package;
  const AssetTable* assets = nullptr;
  // key "plugin:<name>|<command>" -> grant
  std::map<std::string, PermissionGrant, std::less<>> permissions;

  std::string origin() const { return origin_scheme + "://" + origin_host; }
};

// ---------------------------------------------------------------- events

struct RunEvent {
  enum class Kind { Ready, ExitRequested, Exit, Reopen, Opened, Other };
  Kind kind = Kind::Other;
  std::optional<int> code;        // ExitRequested: the requested code, if any
  std::vector<std::string> urls;  // Opened
  std::function<void()> prevent;  // ExitRequested: keep the loop running

  void prevent_exit() const {
    if (prevent) prevent();
  }
};

struct WindowEvent {
  enum class Kind { CloseRequested, Destroyed, Focused, Moved, Resized, ScaleFactorChanged, ThemeChanged, DragDrop };
  Kind kind;
  std::string label;
  bool focused = false;                 // Focused
  std::function<void()> prevent_close;  // CloseRequested
};

// ---------------------------------------------------------------- handles

class WindowHandle {
 public:
  virtual ~WindowHandle() = default;
  virtual std::string label() const = 0;
  virtual void show() = 0;
  virtual void hide() = 0;
  virtual void unminimize() = 0;
  virtual void set_focus() = 0;
  virtual void close() = 0;
  virtual bool is_visible() const = 0;
  virtual bool is_minimized() const = 0;
  virtual bool is_maximized() const = 0;
  virtual bool is_fullscreen() const = 0;
  virtual void minimize() = 0;
  virtual void maximize() = 0;
  virtual void unmaximize() = 0;
  virtual void set_fullscreen(bool on) = 0;
  virtual void start_dragging() = 0;
  virtual void set_zoom(double factor) = 0;
  struct Geometry {
    int x = 0, y = 0, width = 0, height = 0;
    bool maximized = false;
  };
  virtual Geometry geometry() const = 0;
  virtual void set_geometry(const Geometry& g) = 0;
  virtual double scale_factor() const = 0;
  // The native window object for platform glue (QWidget* in the Qt build).
  virtual void* native() const = 0;
};

class AppHandle;

// Answers one IPC request exactly once; later answers are ignored.
class Resolver {
 public:
  virtual ~Resolver() = default;
  virtual void resolve(Json value) = 0;
  virtual void resolve_raw(Bytes bytes) = 0;
  virtual void reject(std::string message) = 0;
};

// A resolver that hands its one answer to a function (from whichever thread
// answers); one dropped without an answer rejects the call, so that no
// caller waits for good.
class CallbackResolver final : public Resolver {
 public:
  using Sink = std::function<void(bool ok, Json value, Bytes raw, bool is_raw)>;
  explicit CallbackResolver(Sink sink) : sink_(std::move(sink)) {}
  void resolve(Json value) override {
    if (!done_.exchange(true)) sink_(true, std::move(value), {}, false);
  }
  void resolve_raw(Bytes bytes) override {
    if (!done_.exchange(true)) sink_(true, nullptr, std::move(bytes), true);
  }
  void reject(std::string message) override {
    if (!done_.exchange(true)) sink_(false, Json(std::move(message)), {}, false);
  }
  ~CallbackResolver() override {
    if (!done_.exchange(true)) sink_(false, Json("command was dropped without an answer"), {}, false);
  }

 private:
  Sink sink_;
  std::atomic<bool> done_{false};
};

// The body of one IPC request: a JSON value, or raw bytes with headers.
struct InvokeBody {
  bool raw = false;
  Json json = Json::object();
  std::string json_text;  // the JSON body's source text
  Bytes bytes;
  std::map<std::string, std::string> headers;  // names lower-cased

  std::optional<std::string> header(std::string_view name) const;
};

struct Invoke {
  std::string command;
  InvokeBody body;
  std::shared_ptr<Resolver> resolver;
  std::shared_ptr<WindowHandle> window;  // the calling web view's window
  AppHandle* app = nullptr;
};

// Registry of process-wide values, one per type (the framework's managed state).
class StateRegistry {
 public:
  template <typename T>
  bool manage(std::shared_ptr<T> value) {
    std::lock_guard lock(mu_);
    return values_.emplace(std::type_index(typeid(T)), std::move(value)).second;
  }
  template <typename T>
  std::shared_ptr<T> get() const {
    std::lock_guard lock(mu_);
    auto it = values_.find(std::type_index(typeid(T)));
    if (it == values_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

 private:
  mutable std::mutex mu_;
  std::map<std::type_index, std::shared_ptr<void>> values_;
};

struct Paths {
  std::filesystem::path config_dir;  // per-user configuration of this application
  std::filesystem::path data_dir;    // per-user data (web profile)
  std::filesystem::path log_dir;     // per-user logs
  std::filesystem::path cache_dir;
  std::filesystem::path runtime_dir;  // per-user runtime (sockets)
  std::filesystem::path download_dir;
  std::filesystem::path executable;
};

class AppHandle {
 public:
  virtual ~AppHandle() = default;
  // Emits an event to every web view. Fails when no web view can be reached.
  virtual Result<void> emit(std::string_view event, const Json& payload) = 0;
  // Sends a message to the page's channel `id` (a binary message when `bytes`).
  virtual Result<void> send_channel(std::uint32_t id, const Json& message) = 0;
  virtual Result<void> send_channel_bytes(std::uint32_t id, Bytes bytes) = 0;
  // Posts an exit request to the event loop (delivered as a run event).
  virtual void request_exit(int code) = 0;
  virtual void request_restart() = 0;
  virtual void run_on_main_thread(std::function<void()> task) = 0;
  virtual bool on_main_thread() const = 0;
  // The async runtime and its blocking pool.
  virtual void spawn(std::function<void()> task) = 0;
  virtual void spawn_blocking(std::function<void()> task) = 0;
  virtual std::shared_ptr<WindowHandle> window(std::string_view label) = 0;
  virtual const Context& context() const = 0;
  virtual const PackageInfo& package_info() const { return context().package; }
  virtual Paths paths() const = 0;
  virtual StateRegistry& state() = 0;

  template <typename T>
  std::shared_ptr<T> state_of() {
    return state().get<T>();
  }
};

// ---------------------------------------------------------------- plugins

class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual std::string_view name() const = 0;
  // Called while the application is built; a failure fails the build.
  virtual Result<void> setup(AppHandle& app) { return {}; }
  // Called once the event loop has started (after the setup hook).
  virtual void on_ready(AppHandle& app) {}
  // A command "plugin:<name>|<command>" already cleared by the permission check;
  // `grant` carries the scopes. Returns false when the plugin has no such command.
  virtual bool handle(const std::string& command, Invoke& invoke, const PermissionGrant& grant) { return false; }
  // Called for each window after it is created, before it is first shown.
  virtual void on_window_created(AppHandle& app, WindowHandle& window) {}
  // Script injected into the page at document creation, if any.
  virtual std::string page_script() const { return {}; }
  // Run events, before the application's own handler.
  virtual void on_run_event(AppHandle& app, const RunEvent& event) {}
  // Command-line arguments (argv[1..]) of this process, given before setup.
  virtual void set_arguments(const std::vector<std::string>& args) {}
};

// ---------------------------------------------------------------- builder

using WindowEventHandler = std::function<void(AppHandle&, const WindowEvent&)>;
using SetupHook = std::function<Result<void>(AppHandle&)>;
using InvokeHandler = std::function<bool(Invoke&)>;  // false: not handled
using RunEventHandler = std::function<void(AppHandle&, const RunEvent&)>;

class Application {
 public:
  virtual ~Application() = default;
  virtual AppHandle& handle() = 0;
  // Runs the event loop on the calling (main) thread; returns the exit code.
  virtual int run(RunEventHandler handler) = 0;
};

class Builder {
 public:
  Builder();
  ~Builder();
  Builder(Builder&&) noexcept;
  Builder& operator=(Builder&&) noexcept;

  template <typename T>
  Builder& manage(std::shared_ptr<T> value) {
    state_->manage<T>(std::move(value));
    return *this;
  }
  Builder& plugin(std::unique_ptr<Plugin> plugin);
  Builder& on_window_event(WindowEventHandler handler);
  Builder& setup(SetupHook hook);
  Builder& invoke_handler(InvokeHandler handler);
  Builder& args(std::vector<std::string> args);

  const std::vector<std::unique_ptr<Plugin>>& plugins() const { return plugins_; }
  bool has_window_event_handler() const { return static_cast<bool>(window_event_); }
  bool has_setup_hook() const { return static_cast<bool>(setup_); }
  bool has_invoke_handler() const { return static_cast<bool>(invoke_); }
  // Order in which the listener, setup hook and dispatcher were registered.
  const std::vector<std::string>& registration_order() const { return order_; }

  // Builds the Qt application (needs a display). Defined in qt/.
  Result<std::unique_ptr<Application>> build(Context context);

  // Parts taken by an implementation.
  struct Parts {
    std::shared_ptr<StateRegistry> state;
    std::vector<std::unique_ptr<Plugin>> plugins;
    WindowEventHandler window_event;
    SetupHook setup;
    InvokeHandler invoke;
    std::vector<std::string> args;
  };
  Parts take();

 private:
  std::shared_ptr<StateRegistry> state_;
  std::vector<std::unique_ptr<Plugin>> plugins_;
  WindowEventHandler window_event_;
  SetupHook setup_;
  InvokeHandler invoke_;
  std::vector<std::string> order_;
  std::vector<std::string> args_;
};

// Ends the toolkit once the Application is gone: the web engine shuts down
// in order, writing out what it still holds (the page's local storage) before
// its threads stop. Without it a write still under way at exit is lost.
// Defined in qt/.
void end_toolkit();

}  // namespace framework
