/*
 * Passes the page's log messages to the native log with a prefix and a mapped level.
 */
#include "shell/logging/logging.hpp"

#include <string>

namespace app_lib::shell::logging {

framework::log::Level frontend_level(std::string_view level) {
  if (level == "warn") return framework::log::Level::Warn;
  if (level == "error") return framework::log::Level::Error;
  // The comparison is case-sensitive, so "WARN" also ends up here.
  return framework::log::Level::Info;
}

void frontend_log(std::string_view level, std::string_view message) {
  std::string text = "[Frontend] ";
  text += message;
  framework::log::write(frontend_level(level), "app_lib::shell::logging", text);
}

}  // namespace app_lib::shell::logging
