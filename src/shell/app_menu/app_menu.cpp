/*
 * Builds the native menu bar from the inside out: single entries, then the four submenus, then the
 * bar that becomes the application menu. Only when the bar is in place are the objects with
 * replaceable texts put into the application's managed state, where the label code finds them, and
 * the event handler is registered. A click on the settings entry comes back through that handler,
 * which raises the main window and notifies the page by event.
 */
#include "shell/app_menu/app_menu.hpp"

#include "framework/log.hpp"

namespace app_lib::shell::app_menu {

namespace {

constexpr std::string_view kTarget = "app_lib::shell::app_menu";

using framework::menu::Entry;
using framework::menu::Predefined;
using Entries = std::vector<std::shared_ptr<Entry>>;

}  // namespace

framework::Result<void> install(framework::AppHandle& app) {
  auto& menus = framework::menu::backend(app);
  // Collects the entries of one submenu; the first failure wins.
  std::optional<framework::Error> failed;
  // After one failure each further call returns null without asking the backend, so the lists
  // below can be written as plain initialisers and checked once.
  auto pre = [&](Predefined kind, std::optional<framework::menu::AboutMetadata> about = {}) -> std::shared_ptr<Entry> {
    if (failed) return nullptr;
    auto r = menus.create_predefined(kind, about);
    if (!r) {
      failed = framework::Error{r.error()};
      return nullptr;
    }
    return r.value();
  };

  auto settings = menus.create_item(std::string(kSettingsId), "Settings\u2026", true, std::string("Cmd+,"));
  if (!settings) return framework::make_error(settings.error());

  // Braced initialisers are evaluated left to right, so the entries are created in the order
  // listed and the error kept is that of the first one to fail.
  Entries app_items{pre(Predefined::About, framework::menu::AboutMetadata{}),
                    pre(Predefined::Separator),
                    settings.value(),
                    pre(Predefined::Separator),
                    pre(Predefined::Services),
                    pre(Predefined::Separator),
                    pre(Predefined::Hide),
                    pre(Predefined::HideOthers),
                    pre(Predefined::ShowAll),
                    pre(Predefined::Separator),
                    pre(Predefined::Quit)};
  Entries edit_items{pre(Predefined::Undo), pre(Predefined::Redo),  pre(Predefined::Separator), pre(Predefined::Cut),
                     pre(Predefined::Copy), pre(Predefined::Paste), pre(Predefined::SelectAll)};
  Entries view_items{pre(Predefined::Fullscreen)};
  Entries window_items{pre(Predefined::Minimize), pre(Predefined::Maximize), pre(Predefined::Separator),
                       pre(Predefined::CloseWindow)};
  // Must come before the submenus are created: after a failure the lists hold null entries.
  if (failed) return *failed;

  auto app_menu = menus.create_submenu("Tolva", app_items);
  if (!app_menu) return framework::make_error(app_menu.error());
  auto edit = menus.create_submenu("Edit", edit_items);
  if (!edit) return framework::make_error(edit.error());
  auto view = menus.create_submenu("View", view_items);
  if (!view) return framework::make_error(view.error());
  auto window = menus.create_submenu("Window", window_items);
  if (!window) return framework::make_error(window.error());

  auto bar = menus.create_menu({app_menu.value(), edit.value(), view.value(), window.value()});
  if (!bar) return framework::make_error(bar.error());
  if (auto r = menus.set_app_menu(bar.value()); !r) return r;

  // These are the same objects that went into the bar, not copies, so a later set_text acts on the
  // installed menu.
  auto words = std::make_shared<MenuWords>();
  words->settings = settings.value();
  words->edit = edit.value();
  words->view = view.value();
  words->window = window.value();
  app.state().manage<MenuWords>(words);
  menus.on_menu_event(on_menu_event);
  return {};
}

void on_menu_event(framework::AppHandle& app, const std::string& id) {
  if (id != kSettingsId) return;
  if (auto w = app.window("main")) {
    w->show();
    w->set_focus();
  }
  // Sent even when there is no "main" window. The handler has no result to return, so a failure is
  // only logged.
  if (auto r = app.emit(kSettingsEvent, nullptr); !r)
    framework::log::logf(framework::log::Level::Warn, kTarget, "[Menu] settings event failed: {}", r.error());
}

}  // namespace app_lib::shell::app_menu
