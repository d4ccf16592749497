/*
 * Replaces the texts of the tray items and menu objects that the shell shares through managed
 * state. Tray and menu are handled apart, so one missing or failing does not keep the other from
 * being relabelled.
 */
#include "shell/labels/labels.hpp"

#include <optional>

#include "framework/log.hpp"
#include "shell/app_menu/app_menu.hpp"
#include "shell/tray/tray.hpp"

namespace app_lib::shell::labels {

namespace {

// Keeps the first failure's text.
void note(std::optional<std::string>& first, const framework::Result<void>& r) {
  // Later failures are dropped, which keeps the log to one line per group.
  if (!r && !first) first = r.error();
}

}  // namespace

void set_shell_labels(framework::AppHandle& app, const Words& words) {
  // The registry is locked only inside state_of; the texts are set afterwards.
  if (auto tray = app.state_of<tray::TrayItems>()) {
    std::optional<std::string> failed;
    note(failed, tray->open->set_text(words.open));
    note(failed, tray->quit->set_text(words.quit));
    if (failed)
      framework::log::logf(framework::log::Level::Warn, "app_lib::shell::tray", "[Tray] relabel failed: {}", *failed);
  }
  // A fresh error slot: a tray failure must not show up as a menu one. Each set_text runs even if
  // an earlier one failed.
  if (auto menu = app.state_of<app_menu::MenuWords>()) {
    std::optional<std::string> failed;
    note(failed, menu->settings->set_text(words.settings));
    note(failed, menu->edit->set_text(words.edit));
    note(failed, menu->view->set_text(words.view));
    note(failed, menu->window->set_text(words.window));
    if (failed)
      framework::log::logf(framework::log::Level::Warn, "app_lib::shell::app_menu", "[Menu] relabel failed: {}",
                           *failed);
  }
}

}  // namespace app_lib::shell::labels
