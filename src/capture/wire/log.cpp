/*
 * Emits one record through the default logger's sinks under another logger name, once the default
 * logger's level admits it.
 */
#include "capture/wire/log.h"

#include <string>

namespace app_lib::capture::wire::detail {

void log_to(std::string_view target, spdlog::level::level_enum level, std::string_view text) {
  auto base = spdlog::default_logger();
  if (!base || !base->should_log(level)) return;
  spdlog::logger record_logger(std::string(target), base->sinks().begin(), base->sinks().end());
  // The level was checked above, so this logger must not filter again.
  record_logger.set_level(spdlog::level::trace);
  record_logger.flush_on(base->flush_level());
  record_logger.log(level, text);
}

}  // namespace app_lib::capture::wire::detail
