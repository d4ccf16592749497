// Log records of the capture code. Each record names its target (the module
// path it concerns, e.g. "app_lib::capture::macos::sck"); records go to the
// process's default spdlog logger.
#pragma once

#include <spdlog/spdlog.h>

#include <string_view>

namespace app_lib::capture {

template <class... Args>
void log_to(std::string_view target, spdlog::level::level_enum level, fmt::format_string<Args...> format,
            Args&&... args) {
  (void)target;
  spdlog::default_logger_raw()->log(level, format, std::forward<Args>(args)...);
}

inline constexpr std::string_view kTargetMacos = "app_lib::capture::macos";
inline constexpr std::string_view kTargetSck = "app_lib::capture::macos::sck";

}  // namespace app_lib::capture
