// Log records of the capture and clip code. Each record names its target (the
// module path it concerns, e.g. "app_lib::capture::macos::sck"); it goes
// through a logger registered under that name if there is one, otherwise
// through the sinks of spdlog's default logger with the target as the
// logger's name. In the program the default logger hands every record to the
// process's logger (framework::log), which filters and writes it.
#pragma once

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <string>
#include <string_view>

namespace app_lib::capture {

inline constexpr std::string_view kTargetMacos = "app_lib::capture::macos";
inline constexpr std::string_view kTargetSck = "app_lib::capture::macos::sck";

inline void log_text(std::string_view target, spdlog::level::level_enum level, std::string_view text) {
  const std::string name(target);
  if (auto named = spdlog::get(name)) {
    named->log(level, text);
    return;
  }
  auto base = spdlog::default_logger();
  if (!base || !base->should_log(level)) return;
  spdlog::logger record(name, base->sinks().begin(), base->sinks().end());
  record.set_level(spdlog::level::trace);
  record.flush_on(base->flush_level());
  record.log(level, text);
}

template <class... Args>
void log_to(std::string_view target, spdlog::level::level_enum level, fmt::format_string<Args...> format,
            Args&&... args) {
  log_text(target, level, fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace app_lib::capture
