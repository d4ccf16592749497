// A logger for tests: keeps every record (all levels) with its level, target
// and text. ScopedLogCapture installs one for a test's scope.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "framework/log.hpp"

namespace framework::testing {

class LogCapture : public log::Sink {
 public:
  struct Record {
    log::Level level;
    std::string target, message;
  };
  bool enabled(log::Level, std::string_view) const override { return true; }
  void write(log::Level level, std::string_view target, std::string_view message) override {
    std::lock_guard lock(mu_);
    records_.push_back({level, std::string(target), std::string(message)});
  }
  std::vector<Record> records() const {
    std::lock_guard lock(mu_);
    return records_;
  }
  // Messages at `max` or more severe, in order.
  std::vector<std::string> messages(log::Level max = log::Level::Trace) const {
    std::vector<std::string> out;
    for (const auto& r : records())
      if (r.level <= max) out.push_back(r.message);
    return out;
  }
  bool contains(log::Level level, std::string_view target, std::string_view message) const {
    for (const auto& r : records())
      if (r.level == level && r.target == target && r.message == message) return true;
    return false;
  }

  static std::shared_ptr<LogCapture> install() {
    auto c = std::make_shared<LogCapture>();
    log::install(c);
    return c;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Record> records_;
};

// A level's name in lower case, as log lines in tests show it ("warning").
inline std::string_view level_name(log::Level level) {
  switch (level) {
    case log::Level::Error: return "error";
    case log::Level::Warn: return "warning";
    case log::Level::Info: return "info";
    case log::Level::Debug: return "debug";
    case log::Level::Trace: return "trace";
  }
  return "info";
}

// Installs a LogCapture as the process's logger for the life of the object,
// then puts back the logger that was installed before.
class ScopedLogCapture {
 public:
  ScopedLogCapture() : previous_(log::installed()), capture_(LogCapture::install()) {}
  ~ScopedLogCapture() { log::install(previous_); }
  ScopedLogCapture(const ScopedLogCapture&) = delete;
  ScopedLogCapture& operator=(const ScopedLogCapture&) = delete;

  const LogCapture& capture() const { return *capture_; }
  std::vector<LogCapture::Record> records() const { return capture_->records(); }
  // One line per record: "level text", or "target level text" with
  // `with_target`; only records of `target` when it is not empty.
  std::vector<std::string> lines(bool with_target = false, std::string_view target = {}) const {
    std::vector<std::string> out;
    for (const auto& r : capture_->records()) {
      if (!target.empty() && r.target != target) continue;
      std::string line = with_target ? r.target + " " : std::string();
      line += level_name(r.level);
      line += ' ';
      line += r.message;
      out.push_back(std::move(line));
    }
    return out;
  }

 private:
  std::shared_ptr<log::Sink> previous_;
  std::shared_ptr<LogCapture> capture_;
};

}  // namespace framework::testing
