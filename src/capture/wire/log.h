// Internal: log records of this module carry their module path as the target.
// The record goes through the sinks of spdlog's default logger with the target
// as the logger name, so the shell's log pattern shows it.
#pragma once

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <string_view>

namespace app_lib::capture::wire::detail {

inline constexpr std::string_view kTargetNet = "app_lib::capture::wire::net";
inline constexpr std::string_view kTargetAudioRtp = "app_lib::capture::wire::audio_rtp";

void log_to(std::string_view target, spdlog::level::level_enum level, std::string_view text);

template <class... Args>
void log_fmt(std::string_view target, spdlog::level::level_enum level, fmt::format_string<Args...> f,
             Args&&... args) {
  log_to(target, level, fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace app_lib::capture::wire::detail
