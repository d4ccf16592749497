/*
 * Turns the platform's capture targets and thumbnails into what the page receives, catching
 * exceptions at this boundary: the listing falls back to an empty array, the thumbnail to an error
 * text.
 */
#include "capture/engine/commands.hpp"

#include <nlohmann/json.hpp>

#include "capture/log.hpp"
#include "capture/engine/screen_stream.hpp"

namespace app_lib::capture::macos {

// The JSON library finds this by argument lookup when a CaptureTarget is pushed into the list; the
// ordered type keeps the keys as written.
void to_json(nlohmann::ordered_json& j, const CaptureTarget& t) {
  j = nlohmann::ordered_json{{"id", t.id}, {"name", t.name}, {"kind", t.kind}};
}

std::string list_capture_targets() {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  try {
    for (auto& info : sck::enumerate_targets()) {
      list.push_back(CaptureTarget{std::move(info.id), std::move(info.name), info.kind});
    }
  } catch (const std::exception& e) {
    framework::log::logf(Level::Error, kTargetMacos, "[NativeCapture] list_capture_targets task failed: {}", e.what());
    // Drops entries added before the exception, so no partial list is returned.
    list = nlohmann::ordered_json::array();
  }
  // Titles come from other programs: bytes that are not UTF-8 are replaced.
  return list.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Result<std::string> get_capture_thumbnail(const std::string& target_id) {
  try {
    return sck::capture_thumbnail_png(target_id);
  } catch (const std::exception& e) {
    return Error{e.what()};
  }
}

}  // namespace app_lib::capture::macos
