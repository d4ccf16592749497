// A recording stand-in for the framework's menu backend: keeps the created
// items, the installed application menu and the tray, lets a test activate an
// item or send a tray event, and can be told to fail a given step.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "framework/framework.hpp"
#include "framework/menu.hpp"

namespace framework::testing {

// The fail_ fields are tested before a step changes anything, so a failed step leaves no trace in
// the records. Callers get interface pointers to the same objects that the public lists hold, so a
// later set_text() shows in both.
class FakeMenuBackend : public menu::Backend {
 public:
  // One type serves all three kinds, and `kind` tells which fields carry meaning: `predefined` and
  // `about` for Predefined, `children` for Submenu, the id and accelerator for Custom.
  struct FakeEntry : menu::Item {
    enum class Kind { Custom, Predefined, Submenu };
    Kind kind = Kind::Custom;
    std::string id_, text_, accel_;
    menu::Predefined predefined = menu::Predefined::Separator;
    bool enabled = true;
    std::optional<menu::AboutMetadata> about;
    std::vector<std::shared_ptr<menu::Entry>> children;
    std::optional<std::string> fail_set_text;  // set_text fails with this

    std::string id() const override { return id_; }
    std::string accelerator() const override { return accel_; }
    std::string text() const override { return text_; }
    Result<void> set_text(const std::string& t) override {
      // The old text stays in place when the change fails.
      if (fail_set_text) return make_error(*fail_set_text);
      text_ = t;
      return {};
    }
  };
  // Submenus are FakeEntry objects too; this view makes them a Submenu.
  struct FakeSubmenu : menu::Submenu {
    // Title and children live in this entry, so a test reads the children through `e`. It must be
    // set before text() or set_text() is called, as create_submenu() does.
    std::shared_ptr<FakeEntry> e;
    std::string text() const override { return e->text(); }
    Result<void> set_text(const std::string& t) override { return e->set_text(t); }
  };
  struct FakeMenu : menu::Menu {
    std::vector<std::shared_ptr<menu::Entry>> items;
  };
  struct FakeTray : menu::TrayIcon {
    menu::TrayConfig config;
    std::string id() const override { return config.id; }
  };

  explicit FakeMenuBackend(AppHandle& app) : app_(&app) {}

  Result<std::shared_ptr<menu::Item>> create_item(const std::string& id, const std::string& text, bool enabled,
                                                  const std::optional<std::string>& accelerator) override {
    // Only the matching id fails, so a test can break a menu in the middle of its construction.
    if (fail_item_id && *fail_item_id == id) return make_error("cannot create item " + id);
    auto e = std::make_shared<FakeEntry>();
    // A missing accelerator and an empty one both end up as an empty string.
    e->id_ = id, e->text_ = text, e->enabled = enabled, e->accel_ = accelerator.value_or("");
    items.push_back(e);
    return std::shared_ptr<menu::Item>(e);
  }
  // The result is not added to `items`; a test finds it through the menu or submenu it was placed
  // in.
  Result<std::shared_ptr<menu::Entry>> create_predefined(menu::Predefined kind,
                                                         const std::optional<menu::AboutMetadata>& about) override {
    if (fail_predefined && *fail_predefined == kind) return make_error("cannot create predefined item");
    auto e = std::make_shared<FakeEntry>();
    e->kind = FakeEntry::Kind::Predefined, e->predefined = kind, e->about = about;
    return std::shared_ptr<menu::Entry>(e);
  }
  Result<std::shared_ptr<menu::Submenu>> create_submenu(
      const std::string& title, const std::vector<std::shared_ptr<menu::Entry>>& children) override {
    auto e = std::make_shared<FakeEntry>();
    // The children are shared, not cloned, so an item renamed later shows its new text here too.
    e->kind = FakeEntry::Kind::Submenu, e->text_ = title, e->children = children;
    auto s = std::make_shared<FakeSubmenu>();
    s->e = e;
    submenus.push_back(s);
    return std::shared_ptr<menu::Submenu>(s);
  }
  Result<std::shared_ptr<menu::Menu>> create_menu(const std::vector<std::shared_ptr<menu::Entry>>& entries) override {
    auto m = std::make_shared<FakeMenu>();
    m->items = entries;
    return std::shared_ptr<menu::Menu>(m);
  }
  Result<void> set_app_menu(std::shared_ptr<menu::Menu> m) override {
    if (fail_install) return make_error("cannot install the menu");
    // The cast is unchecked, so the menu must come from this backend's create_menu(). A null menu
    // stays null and still counts as an install.
    app_menu = std::static_pointer_cast<FakeMenu>(m);
    ++installs;
    return {};
  }
  // Handlers add up in order of registration and none is ever removed.
  void on_menu_event(menu::MenuEventHandler handler) override { listeners.push_back(std::move(handler)); }
  Result<std::shared_ptr<menu::TrayIcon>> build_tray(menu::TrayConfig config) override {
    if (fail_tray) return make_error(*fail_tray);
    auto t = std::make_shared<FakeTray>();
    t->config = std::move(config);
    // The tray's menu handler joins the common list, so activate() reaches it after those
    // registered earlier. A second tray adds its own handler while `tray` moves on to the newer
    // one.
    if (t->config.on_menu_event) listeners.push_back(t->config.on_menu_event);
    tray = t;
    return std::shared_ptr<menu::TrayIcon>(t);
  }
  std::optional<menu::Rgba> default_window_icon() const override { return window_icon; }

  // The user activates the item with this id (every listener hears it).
  void activate(const std::string& id) {
    // Loops over a copy because a handler may register another one, which could move the vector's
    // storage under the loop; the newcomer hears the next activation. The id is not looked up, so
    // an unknown or disabled item is delivered as well.
    auto ls = listeners;
    for (auto& l : ls) l(*app_, id);
  }
  void tray_event(const menu::TrayEvent& ev) {
    // Without a tray, or with one that has no handler, the event is dropped silently.
    if (tray && tray->config.on_tray_event) tray->config.on_tray_event(*app_, ev);
  }

  std::vector<std::shared_ptr<FakeEntry>> items;
  std::vector<std::shared_ptr<FakeSubmenu>> submenus;
  std::shared_ptr<FakeMenu> app_menu;
  std::shared_ptr<FakeTray> tray;
  std::vector<menu::MenuEventHandler> listeners;
  int installs = 0;
  std::optional<menu::Rgba> window_icon;
  std::optional<std::string> fail_item_id;
  std::optional<menu::Predefined> fail_predefined;
  std::optional<std::string> fail_tray;
  bool fail_install = false;

 private:
  // Not owned: the application must still exist whenever an event is sent.
  AppHandle* app_;
};

// Installs a fake backend into the application's managed state.
inline std::shared_ptr<FakeMenuBackend> install_fake_menus(AppHandle& app) {
  // The holder and the returned pointer share one backend, so what the code under test creates
  // through the managed state can be inspected here. Install it before that code looks the backend
  // up.
  auto fake = std::make_shared<FakeMenuBackend>(app);
  auto holder = std::make_shared<menu::Installed>();
  holder->backend = fake;
  app.state().manage<menu::Installed>(holder);
  return fake;
}

}  // namespace framework::testing
