// The tray icon "tolva-tray" with its "Open Tolva" / "Quit" menu.
#pragma once

#include <memory>
#include <string>

#include "framework/framework.hpp"
#include "framework/menu.hpp"

namespace app_lib::shell::tray {

// The relabelable tray items: "show" (the open item), then "quit".
struct TrayItems {
  std::shared_ptr<framework::menu::Item> open, quit;
};

// Builds the tray. On success adds TrayItems and sets TRAY_ALIVE; on failure
// logs the error, writes the crash note and returns false (no tray).
bool build_tray(framework::AppHandle& app);

// "show" brings the main window back; "quit" asks to exit with code 0.
void on_menu_event(framework::AppHandle& app, const std::string& id);

// A released left click over the icon brings the main window back.
void on_tray_event(framework::AppHandle& app, const framework::menu::TrayEvent& event);

}  // namespace app_lib::shell::tray
