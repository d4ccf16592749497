// Page commands of the capture targets and thumbnails. They block (content
// requests, screenshots) and belong on a worker thread.
#pragma once

#include <string>

#include "capture/result.hpp"

namespace app_lib::capture::macos {

// One target as the page receives it: {"id","name","kind"} in that order.
struct CaptureTarget {
  std::string id;
  std::string name;
  std::string kind;
};

// `list_capture_targets`: the JSON array of {"id","name","kind"} objects, as
// text. Never fails: an empty array when the targets cannot be listed.
std::string list_capture_targets();

// `get_capture_thumbnail` {targetId}: the PNG data URL, or the error text that
// rejects the call.
Result<std::string> get_capture_thumbnail(const std::string& target_id);

}  // namespace app_lib::capture::macos
