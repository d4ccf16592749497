// Log records of the capture and clip code go to the process's logger
// (framework::log) like every other record of the program: each names its
// target (the module path it concerns, e.g. "app_lib::capture::macos::sck").
#pragma once

#include <string_view>

#include "framework/log.hpp"

namespace app_lib::capture {

using framework::log::Level;

inline constexpr std::string_view kTargetMacos = "app_lib::capture::macos";
inline constexpr std::string_view kTargetSck = "app_lib::capture::macos::sck";

}  // namespace app_lib::capture
