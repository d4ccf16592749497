/*
 * Answers both permission questions with a constant yes, asking nothing.
 */
#include "platform/permission.hpp"

namespace app_lib::platform {

bool preflight_screen_capture_access() { return true; }
bool request_screen_capture_access() { return true; }

}  // namespace app_lib::platform
