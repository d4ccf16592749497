/*
 * Sends one record to the default logger's sinks under a target name of its own, applying that
 * logger's level threshold and flush level.
 */
#include "capture/log.hpp"

#include <string>

namespace app_lib::capture {

void log_text(std::string_view target, spdlog::level::level_enum level, std::string_view text) {
  auto base = spdlog::default_logger();
  if (!base || !base->should_log(level)) return;
  spdlog::logger record(std::string(target), base->sinks().begin(), base->sinks().end());
  record.set_level(spdlog::level::trace);
  record.flush_on(base->flush_level());
  record.log(level, text);
}

}  // namespace app_lib::capture
