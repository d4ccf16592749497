// Menus and the tray icon of the framework: custom and predefined menu items,
// submenus, the application menu, one process-wide menu-event listener list
// and a tray icon with its own menu and handlers.
//
// Handles share the live objects: setting a text through a handle changes
// what the user sees. Every operation may be called from any thread; the Qt
// implementation carries the work out on the main thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "framework/result.hpp"

namespace framework {
class AppHandle;
}

namespace framework::menu {

// Items the platform provides with its own label and action.
enum class Predefined {
  About,
  Services,
  Hide,
  HideOthers,
  ShowAll,
  Quit,
  Undo,
  Redo,
  Cut,
  Copy,
  Paste,
  SelectAll,
  Fullscreen,
  Minimize,
  Maximize,
  CloseWindow,
  Separator,
};

// What the About item shows; absent fields take the platform's defaults.
struct AboutMetadata {
  std::optional<std::string> name, version, copyright, comments;
};

// Anything that can sit in a menu: an item or a submenu.
class Entry {
 public:
  virtual ~Entry() = default;
  virtual std::string text() const = 0;
  virtual Result<void> set_text(const std::string& text) = 0;
};

class Item : public Entry {
 public:
  virtual std::string id() const = 0;
  // The accelerator as the platform reads it (empty when none).
  virtual std::string accelerator() const = 0;
};

class Submenu : public Entry {};

class Menu {
 public:
  virtual ~Menu() = default;
};

struct Rgba {
  std::vector<std::uint8_t> bytes;  // width * height * 4
  std::uint32_t width = 0, height = 0;
};

// A mouse event over the tray icon.
struct TrayEvent {
  enum class Kind { Click, DoubleClick, Enter, Move, Leave };
  enum class Button { Left, Right, Middle };
  enum class State { Up, Down };
  Kind kind = Kind::Click;
  Button button = Button::Left;
  State state = State::Up;
};

using MenuEventHandler = std::function<void(AppHandle&, const std::string& id)>;
using TrayEventHandler = std::function<void(AppHandle&, const TrayEvent&)>;

struct TrayConfig {
  std::string id;
  std::string tooltip;
  std::optional<std::string> title;
  bool icon_as_template = false;
  std::optional<Rgba> icon;
  std::shared_ptr<Menu> menu;
  bool menu_on_left_click = true;
  MenuEventHandler on_menu_event;
  TrayEventHandler on_tray_event;
};

class TrayIcon {
 public:
  virtual ~TrayIcon() = default;
  virtual std::string id() const = 0;
};

class Backend {
 public:
  virtual ~Backend() = default;
  // `accelerator` like "Cmd+," or "CmdOrCtrl+Shift+K"; one that does not
  // parse leaves the item without an accelerator.
  virtual Result<std::shared_ptr<Item>> create_item(const std::string& id, const std::string& text, bool enabled,
                                                    const std::optional<std::string>& accelerator) = 0;
  virtual Result<std::shared_ptr<Entry>> create_predefined(Predefined kind,
                                                           const std::optional<AboutMetadata>& about = {}) = 0;
  virtual Result<std::shared_ptr<Submenu>> create_submenu(const std::string& title,
                                                          const std::vector<std::shared_ptr<Entry>>& items) = 0;
  virtual Result<std::shared_ptr<Menu>> create_menu(const std::vector<std::shared_ptr<Entry>>& items) = 0;
  // Installs `menu` as the application menu; a menu installed before is released.
  virtual Result<void> set_app_menu(std::shared_ptr<Menu> menu) = 0;
  // Adds a listener for every activated menu item of the application (tray items included).
  virtual void on_menu_event(MenuEventHandler handler) = 0;
  virtual Result<std::shared_ptr<TrayIcon>> build_tray(TrayConfig config) = 0;
  virtual std::optional<Rgba> default_window_icon() const = 0;
};

// The process's menu backend: the one in the application's managed state, or
// (first call) the platform's, which is then added there.
Backend& backend(AppHandle& app);

// Managed-state holder of the backend (tests add a fake one before set-up).
struct Installed {
  std::shared_ptr<Backend> backend;
};

}  // namespace framework::menu
