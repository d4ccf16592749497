// Log records of the capture code. Each record names its target (the module
// path it concerns, e.g. "app_lib::capture::macos::sck"); it goes through the
// sinks of spdlog's default logger with the target as the logger's name.
#pragma once

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <string_view>

namespace app_lib::capture {

inline constexpr std::string_view kTargetMacos = "app_lib::capture::macos";
inline constexpr std::string_view kTargetSck = "app_lib::capture::macos::sck";

void log_text(std::string_view target, spdlog::level::level_enum level, std::string_view text);

template <class... Args>
void log_to(std::string_view target, spdlog::level::level_enum level, fmt::format_string<Args...> format,
            Args&&... args) {
  log_text(target, level, fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace app_lib::capture
