/*
 * Builds the tray icon with its menu and turns its events into showing the window or asking to
 * exit. build_tray publishes the result of try_build only on success: the items go into managed
 * state and TRAY_ALIVE is set, which the window's close handler checks before it hides the window.
 */
#include "shell/tray/tray.hpp"

#include "framework/log.hpp"
#include "shell/crash/crash.hpp"
#include "shell/window/window.hpp"

namespace app_lib::shell::tray {

namespace {

constexpr std::string_view kTarget = "app_lib::shell::tray";

// Every step that fails returns its error at once, and the items are handed out only after the
// icon itself was built.
framework::Result<std::shared_ptr<TrayItems>> try_build(framework::AppHandle& app) {
  auto& menus = framework::menu::backend(app);
  // The ids "show" and "quit" given here are the strings on_menu_event compares, so change them
  // together.
  auto open = menus.create_item("show", "Open Tolva", true, std::nullopt);
  if (!open) return framework::make_error(open.error());
  auto sep = menus.create_predefined(framework::menu::Predefined::Separator);
  if (!sep) return framework::make_error(sep.error());
  auto quit = menus.create_item("quit", "Quit", true, std::nullopt);
  if (!quit) return framework::make_error(quit.error());
  auto menu = menus.create_menu({open.value(), sep.value(), quit.value()});
  if (!menu) return framework::make_error(menu.error());

  framework::menu::TrayConfig cfg;
  cfg.id = "tolva-tray";
  cfg.tooltip = "Tolva";
  cfg.icon_as_template = false;
  cfg.menu = menu.value();
  // The left click is kept for on_tray_event, which shows the window.
  cfg.menu_on_left_click = false;
  cfg.on_menu_event = on_menu_event;
  cfg.on_tray_event = on_tray_event;
  // A missing icon only warns; the tray is still built.
  if (auto icon = menus.default_window_icon()) {
    cfg.icon = std::move(*icon);
  } else {
    framework::log::warn(kTarget, "[Startup] no default window icon \u2014 tray falls back to the system default");
  }
  auto built = menus.build_tray(std::move(cfg));
  if (!built) return framework::make_error(built.error());

  auto items = std::make_shared<TrayItems>();
  items->open = open.value();
  items->quit = quit.value();
  return items;
}

}  // namespace

bool build_tray(framework::AppHandle& app) {
  auto built = try_build(app);
  if (!built) {
    framework::log::logf(framework::log::Level::Error, kTarget,
                         "[Startup] tray icon unavailable ({}) \u2014 closing the window will quit", built.error());
    crash::write_crash_note("tray icon unavailable: " + built.error());
    return false;
  }
  app.state().manage<TrayItems>(built.value());
  // Without this flag a close request quits, as a hidden window would have no tray icon to bring
  // it back.
  window::TRAY_ALIVE.store(true);
  return true;
}

void on_menu_event(framework::AppHandle& app, const std::string& id) {
  if (id == "show")
    window::show_main(app);
  else if (id == "quit")
    app.request_exit(0);
}

void on_tray_event(framework::AppHandle& app, const framework::menu::TrayEvent& event) {
  using E = framework::menu::TrayEvent;
  // Requiring Up ignores the press, so one click acts once.
  if (event.kind == E::Kind::Click && event.button == E::Button::Left && event.state == E::State::Up)
    window::show_main(app);
}

}  // namespace app_lib::shell::tray
