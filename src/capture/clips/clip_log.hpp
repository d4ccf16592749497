#pragma once
// Loggers of the clip modules: records carry the module path as their target
// (the logger's name). A logger registered under that name is used as is;
// otherwise the default logger's sinks are used under that name.

#include <memory>
#include <string>

#include <spdlog/spdlog.h>

namespace app_lib::capture::clips {

inline constexpr const char* kTrimTarget = "app_lib::capture::clips::clip_trim";
inline constexpr const char* kMixTarget = "app_lib::capture::clips::clip_mix";

inline std::shared_ptr<spdlog::logger> target_logger(const std::string& target) {
  if (auto named = spdlog::get(target)) return named;
  return spdlog::default_logger()->clone(target);
}

}  // namespace app_lib::capture::clips
