/*
 * Filters log records, formats each as one UTC line and passes it to the configured destinations:
 * standard output, a size-limited file and the page. LogPlugin::setup() builds one spdlog sink per
 * destination, joins them in a logger and installs a LoggerSink around it as the last step. From
 * then on enabled() decides through log_filter() and write() formats through format_log_line(), so
 * spdlog itself neither filters nor decorates. The page's sink is shared by the plugin and the
 * logger, which is why the plugin keeps a pointer with which to detach it.
 */
#include <chrono>
#include <ctime>
#include <filesystem>
#include <mutex>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "framework/plugins/plugins.hpp"

namespace framework::plugins {

namespace {

std::string_view level_text(log::Level level) {
  switch (level) {
    case log::Level::Error: return "ERROR";
    case log::Level::Warn: return "WARN";
    case log::Level::Info: return "INFO";
    case log::Level::Debug: return "DEBUG";
    case log::Level::Trace: return "TRACE";
  }
  // Reached only by a value outside the enumeration.
  return "INFO";
}

// Matches whole "::" segments: the prefix "net" covers "net" and "net::http" but not "network". An
// empty prefix is no wildcard; it matches only an empty target or one starting with "::".
bool target_under(std::string_view target, std::string_view prefix) {
  if (target == prefix) return true;
  return target.size() > prefix.size() + 1 && target.substr(0, prefix.size()) == prefix &&
         target.substr(prefix.size(), 2) == "::";
}

// Emits each accepted record to the page as "log://log", from the async runtime.
// Detached when the application exits: the sink outlives the application (the
// process's logger keeps it), and records written after that go nowhere.
class PageSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit PageSink(AppHandle* app) : app_(app) {}
  void detach() {
    // The base sink holds this same mutex while sink_it_() runs, so once detach() returns no later
    // record reads the old pointer.
    std::lock_guard lock(mutex_);
    app_ = nullptr;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    if (!app_) return;
    // The payload is a view valid only during this call; the task below runs later and needs its
    // own copy.
    std::string line(msg.payload.data(), msg.payload.size());
    // Subtracting from 6 turns the order round: log_filter() treats larger enum values as more
    // detailed, while the page gets larger numbers for more severe records.
    int level = 6 - static_cast<int>(msg.level == spdlog::level::err     ? log::Level::Error
                                     : msg.level == spdlog::level::warn  ? log::Level::Warn
                                     : msg.level == spdlog::level::info  ? log::Level::Info
                                     : msg.level == spdlog::level::debug ? log::Level::Debug
                                                                         : log::Level::Trace);
    AppHandle* app = app_;
    // Emitting here directly would happen under the sink's mutex, which is not recursive: a record
    // logged by emit() itself would then block on it.
    app->spawn([app, line = std::move(line), level] {
      (void)app->emit("log://log", Json{{"message", line}, {"level", level}});
    });
  }
  void flush_() override {}

 private:
  // Not owned; null once detached, and guarded by the base sink's mutex.
  AppHandle* app_;
};

spdlog::level::level_enum to_spd(log::Level l) {
  switch (l) {
    case log::Level::Error: return spdlog::level::err;
    case log::Level::Warn: return spdlog::level::warn;
    case log::Level::Info: return spdlog::level::info;
    case log::Level::Debug: return spdlog::level::debug;
    case log::Level::Trace: return spdlog::level::trace;
  }
  return spdlog::level::info;
}

class LoggerSink final : public log::Sink {
 public:
  LoggerSink(LogSettings settings, std::shared_ptr<spdlog::logger> logger)
      : settings_(std::move(settings)), logger_(std::move(logger)) {}
  bool enabled(log::Level level, std::string_view target) const override {
    return log_filter(settings_, level, target);
  }
  // Does no filtering of its own; that is left to enabled().
  void write(log::Level level, std::string_view target, std::string_view message) override {
    auto now = std::chrono::system_clock::now();
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    // The line is passed as an argument to "{}", so braces in a message are not read as format
    // fields.
    logger_->log(to_spd(level), "{}", format_log_line(secs, target, level, message));
  }

 private:
  LogSettings settings_;
  std::shared_ptr<spdlog::logger> logger_;
};

class LogPlugin final : public Plugin {
 public:
  explicit LogPlugin(LogSettings s) : settings_(std::move(s)) {}
  ~LogPlugin() override {
    // May follow the detach at Exit; doing it twice changes nothing. page_ is null unless the page
    // is a destination.
    if (page_) page_->detach();
  }
  void on_run_event(AppHandle&, const RunEvent& event) override {
    if (event.kind == RunEvent::Kind::Exit && page_) page_->detach();
  }
  std::string_view name() const override { return "log"; }
  // Any failure returns before log::install(), so a half-built logger is never installed.
  Result<void> setup(AppHandle& app) override {
    std::vector<spdlog::sink_ptr> sinks;
    // spdlog reports a file it cannot open by throwing; the catch turns that into the plugin's
    // error result.
    try {
      for (auto d : settings_.destinations) {
        switch (d) {
          case LogSettings::Destination::Stdout:
            sinks.push_back(std::make_shared<spdlog::sinks::stdout_sink_mt>());
            break;
          case LogSettings::Destination::LogDir: {
            auto dir = app.paths().log_dir;
            std::error_code ec;
            std::filesystem::create_directories(dir, ec);
            if (ec) return make_error("could not create the log folder " + dir.string() + ": " + ec.message());
            auto file = dir / (settings_.file_name + ".log");
            // A file already at the limit starts anew.
            if (std::filesystem::exists(file, ec) && std::filesystem::file_size(file, ec) >= settings_.max_file_size)
              std::filesystem::remove(file, ec);
            // No backups: past the limit the file is deleted and started anew.
            sinks.push_back(std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
                file.string(), static_cast<std::size_t>(settings_.max_file_size), 0));
            break;
          }
          case LogSettings::Destination::Webview:
            page_ = std::make_shared<PageSink>(&app);
            sinks.push_back(page_);
            break;
        }
      }
    } catch (const std::exception& e) {
      return make_error(std::string("could not open the log file: ") + e.what());
    }
    auto logger = std::make_shared<spdlog::logger>("tolva", sinks.begin(), sinks.end());
    // The text alone, since format_log_line() has already written time, target and level.
    logger->set_pattern("%v");
    // Lets everything through, so log_filter() stays the only place where records are dropped.
    logger->set_level(spdlog::level::trace);
    // Each record is flushed at once, so the last lines before a crash reach the file.
    logger->flush_on(spdlog::level::trace);
    log::install(std::make_shared<LoggerSink>(settings_, logger));
    return {};
  }

 private:
  LogSettings settings_;
  std::shared_ptr<PageSink> page_;
};

}  // namespace

// Trace records and silenced targets are dropped first, whatever the other settings say. Otherwise
// the longest matching prefix sets the limit: with "net" at Warn and "net::http" at Debug, a Debug
// record of "net::http::get" passes and one of "net::dns" does not.
bool log_filter(const LogSettings& settings, log::Level level, std::string_view target) {
  if (level == log::Level::Trace) return false;
  for (const auto& s : settings.silenced)
    if (target_under(target, s)) return false;
  log::Level limit = settings.level;
  std::size_t best = 0;
  for (const auto& [prefix, l] : settings.targets) {
    // With >= a later entry of equal length replaces an earlier one.
    if (target_under(target, prefix) && prefix.size() >= best) {
      best = prefix.size();
      limit = l;
    }
  }
  return static_cast<int>(level) <= static_cast<int>(limit);
}

// Second 0, target "app", level Info and message "hi" give "[1970-01-01][00:00:00][app][INFO] hi".
std::string format_log_line(std::int64_t unix_seconds, std::string_view target, log::Level level,
                            std::string_view message) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  // The _r form fills the caller's own tm; gmtime() would share one static buffer between logging
  // threads.
  gmtime_r(&t, &tm);
  // One record is one line: line breaks inside a message are written escaped,
  // so no text (page log lines included) can forge further records.
  std::string text;
  text.reserve(message.size());
  for (char c : message) {
    if (c == '\n')
      text += "\\n";
    else if (c == '\r')
      text += "\\r";
    else
      text += c;
  }
  // tm_year counts from 1900 and tm_mon from 0, hence the two additions.
  return fmt::format("[{:04}-{:02}-{:02}][{:02}:{:02}:{:02}][{}][{}] {}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, target, level_text(level), text);
}

std::unique_ptr<Plugin> logging(LogSettings settings) { return std::make_unique<LogPlugin>(std::move(settings)); }

}  // namespace framework::plugins
