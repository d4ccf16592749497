// A logger for tests: keeps every record (all levels) as "LEVEL target: text".
#pragma once

#include <memory>
#include <mutex>
#include <string>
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

}  // namespace framework::testing
