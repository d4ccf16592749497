// The process's one logger: records carry a level and a target (by convention
// the module path of the code that logs, e.g. "app_lib::shell::quit"). The
// logging plugin decides which records pass and where they go; until it is set
// up, records are dropped.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace framework::log {

enum class Level { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

class Sink {
 public:
  virtual ~Sink() = default;
  virtual bool enabled(Level level, std::string_view target) const = 0;
  virtual void write(Level level, std::string_view target, std::string_view message) = 0;
};

// Installs the process's logger (the logging plugin does this).
void install(std::shared_ptr<Sink> sink);
std::shared_ptr<Sink> installed();

bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view message);

template <typename... Args>
void logf(Level level, std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  if (!enabled(level, target)) return;
  write(level, target, fmt::format(f, std::forward<Args>(args)...));
}

inline void error(std::string_view target, std::string_view m) { write(Level::Error, target, m); }
inline void warn(std::string_view target, std::string_view m) { write(Level::Warn, target, m); }
inline void info(std::string_view target, std::string_view m) { write(Level::Info, target, m); }
inline void debug(std::string_view target, std::string_view m) { write(Level::Debug, target, m); }

}  // namespace framework::log
