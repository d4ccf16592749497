// Screen-recording permission. X11 grants every client the screen, so both
// answers are true there.
#pragma once

namespace app_lib::platform {

bool preflight_screen_capture_access();
bool request_screen_capture_access();

}  // namespace app_lib::platform
