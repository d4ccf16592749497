// The page's own log lines, written into the native log.
#pragma once

#include <string_view>

#include "framework/log.hpp"

namespace app_lib::shell::logging {

// "warn" -> Warn, "error" -> Error, anything else -> Info (byte-wise).
framework::log::Level frontend_level(std::string_view level);

// Logs "[Frontend] " + message at that level, target app_lib::shell::logging.
void frontend_log(std::string_view level, std::string_view message);

}  // namespace app_lib::shell::logging
