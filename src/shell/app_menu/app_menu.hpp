// The application menu: "Tolva", "Edit", "View" and "Window" submenus, and
// the handler that opens the page's settings for the "menu-settings" item.
#pragma once

#include <memory>
#include <string>

#include "framework/framework.hpp"
#include "framework/menu.hpp"

namespace app_lib::shell::app_menu {

inline constexpr std::string_view kSettingsId = "menu-settings";
inline constexpr std::string_view kSettingsEvent = "menu-open-settings";

// The menu objects whose texts the page may replace, in this order.
struct MenuWords {
  std::shared_ptr<framework::menu::Item> settings;
  std::shared_ptr<framework::menu::Submenu> edit, view, window;
};

// Builds and installs the application menu, adds MenuWords and registers
// on_menu_event. Any failure is returned at once.
framework::Result<void> install(framework::AppHandle& app);

// Acts on "menu-settings" only: shows and focuses "main" (if it exists) and
// emits "menu-open-settings" with a null payload.
void on_menu_event(framework::AppHandle& app, const std::string& id);

}  // namespace app_lib::shell::app_menu
