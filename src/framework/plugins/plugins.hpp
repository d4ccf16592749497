// The framework's ready-made plugins, each configured through its settings.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "framework/framework.hpp"
#include "framework/log.hpp"

namespace framework::plugins {

// ---- single instance: a second launch hands its arguments and working
// folder to the running one and exits.
using SecondInstanceCallback =
    std::function<void(AppHandle&, const std::vector<std::string>& args, const std::string& cwd)>;
// The running instance acknowledges the message; a second launch that gets
// no acknowledgement within `answer_timeout_ms` says so on stderr and in
// `log_file` (in the log folder) and exits with 1.
struct SingleInstanceSettings {
  int answer_timeout_ms = 10000;
  std::string log_file;
};
std::unique_ptr<Plugin> single_instance(SecondInstanceCallback callback, SingleInstanceSettings settings = {});

// ---- logging
struct LogSettings {
  enum class Destination { Stdout, LogDir, Webview };
  log::Level level = log::Level::Info;
  std::vector<std::pair<std::string, log::Level>> targets;  // target prefix -> level
  std::vector<std::string> silenced;                        // targets that never log
  std::vector<Destination> destinations;
  std::string file_name = "app";  // ".log" is appended
  std::uint64_t max_file_size = 10'000'000;
};
std::unique_ptr<Plugin> logging(LogSettings settings);
// Formats one line as the logger writes it: [date][time][target][LEVEL] text (UTC).
std::string format_log_line(std::int64_t unix_seconds, std::string_view target, log::Level level,
                            std::string_view message);
// Whether a record passes the settings' filter.
bool log_filter(const LogSettings& settings, log::Level level, std::string_view target);

// ---- opener: outside links and files with the system's handler
std::unique_ptr<Plugin> opener();

// ---- deep link: the application's URL scheme
std::unique_ptr<Plugin> deep_link();

// ---- window state: size, position and maximized state per window
struct WindowStateSettings {
  std::string file_name = ".window-state.json";
};
std::unique_ptr<Plugin> window_state(WindowStateSettings settings);
// Saves the current state of every window now (atomically: temp file + rename).
Result<void> save_window_state(AppHandle& app);

// ---- updater (endpoint, public key and install mode from the configuration)
std::unique_ptr<Plugin> updater();

// ---- global shortcuts
using ShortcutHandler = std::function<void(AppHandle&, const std::string& shortcut)>;
std::unique_ptr<Plugin> global_shortcut(ShortcutHandler handler);

// ---- dialogs
std::unique_ptr<Plugin> dialog();
// The open dialog's options ({options: {multiple, directory, title}}, each
// optional); a value of the wrong type is an error, never a default.
struct OpenDialogOptions {
  bool multiple = false;
  bool directory = false;
  std::string title;
};
Result<OpenDialogOptions> open_dialog_options(const Json& args);

// ---- process exit and relaunch
std::unique_ptr<Plugin> process();

// ---- launch at login
struct AutostartSettings {
  enum class Launcher { LaunchAgent, AppleScript };
  Launcher launcher = Launcher::LaunchAgent;
  std::vector<std::string> args;
  std::string app_name;
};
std::unique_ptr<Plugin> autostart(AutostartSettings settings);

// ---- the core modules (window, webview, app, event); the framework adds them itself
std::vector<std::unique_ptr<Plugin>> core_modules();

}  // namespace framework::plugins
