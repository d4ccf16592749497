// The page's words for the native tray and application menu.
#pragma once

#include <string>

#include "framework/framework.hpp"

namespace app_lib::shell::labels {

struct Words {
  std::string open, quit, settings, edit, view, window;
};

// Writes the words into the live tray items and menu (when they exist).
// Failures are logged, one line for the tray and one for the menu at most.
void set_shell_labels(framework::AppHandle& app, const Words& words);

}  // namespace app_lib::shell::labels
