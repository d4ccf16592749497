// Qt implementation of the framework's menus and tray icon: QAction items,
// QMenu submenus, a QMenuBar on the main window as the application menu, and
// a QSystemTrayIcon with a context menu.
#include "framework/menu.hpp"

#include <cstring>
#include <mutex>

#include <QAction>
#include <QApplication>
#include <QImage>
#include <QKeySequence>
#include <QLayout>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPalette>
#include <QPixmap>
#include <QPointer>
#include <QStyle>
#include <QSystemTrayIcon>
#include <QThread>
#include <QWebEnginePage>
#include <QWebEngineView>

#include "framework/framework.hpp"

namespace framework::menu {

namespace {

// The length is passed explicitly, so the conversion does not stop at an embedded zero byte.
QString to_q(const std::string& s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

bool on_gui_thread() { return QThread::currentThread() == qApp->thread(); }

// Runs `f` on the GUI thread and waits for it.
template <typename F>
auto on_gui(F f) -> decltype(f()) {
  // A blocking queued call from the GUI thread to itself would deadlock, so `f` runs directly
  // there. This also lets one on_gui call sit inside another.
  if (on_gui_thread()) return f();
  using R = decltype(f());
  if constexpr (std::is_void_v<R>) {
    QMetaObject::invokeMethod(qApp, f, Qt::BlockingQueuedConnection);
  } else {
    // The optional spares R a default constructor. Capturing `out` and `f` by reference works
    // because the caller stays blocked until the GUI thread has run the lambda.
    std::optional<R> out;
    QMetaObject::invokeMethod(
        qApp, [&] { out.emplace(f()); }, Qt::BlockingQueuedConnection);
    return std::move(*out);
  }
}

// "Cmd+," -> Ctrl+, ; the command key of other platforms is Ctrl here.
std::optional<QKeySequence> parse_accelerator(const std::string& text) {
  // The last part is the key and the parts before it are modifiers, matched without regard to case
  // or surrounding spaces. "Cmd+Shift+K" gives Ctrl and Shift with the key K. One unknown modifier
  // rejects the whole text instead of yielding a shortcut with fewer keys.
  const QStringList parts = to_q(text).split('+');
  if (parts.isEmpty()) return std::nullopt;
  int mods = 0;
  QString key;
  for (qsizetype i = 0; i < parts.size(); ++i) {
    const QString p = parts[i].trimmed();
    const bool last = i == parts.size() - 1;
    if (last) {
      // Splitting at '+' leaves an empty last part when the text ends in the separator, so "Ctrl+"
      // becomes Ctrl with the plus key. Empty text splits into a single empty part, stays empty
      // and is rejected below.
      key = p.isEmpty() && parts.size() >= 2 ? QStringLiteral("+") : p;
      break;
    }
    const QString m = p.toLower();
    if (m == "cmd" || m == "command" || m == "cmdorctrl" || m == "commandorcontrol" || m == "ctrl" || m == "control")
      mods |= Qt::CTRL;
    else if (m == "alt" || m == "option")
      mods |= Qt::ALT;
    else if (m == "shift")
      mods |= Qt::SHIFT;
    else if (m == "super" || m == "meta")
      mods |= Qt::META;
    else
      return std::nullopt;
  }
  if (key.isEmpty()) return std::nullopt;
  QKeySequence k = QKeySequence::fromString(key, QKeySequence::PortableText);
  // The key must parse to exactly one known key; a misspelt name or a multi-step sequence gives no
  // shortcut.
  if (k.count() != 1 || k[0].key() == Qt::Key_unknown) return std::nullopt;
  return QKeySequence(QKeyCombination(Qt::KeyboardModifiers(mods), k[0].key()));
}

// Gives null when no window is labelled "main". The cast checks nothing, so native() has to point
// to a QWidget.
QWidget* main_widget(AppHandle& app) {
  auto w = app.window("main");
  return w ? static_cast<QWidget*>(w->native()) : nullptr;
}

// Keyboard focus may rest on a child widget inside the web view, so the search climbs the parents
// from there. If that finds nothing, the active window counts when it is itself a web view. With
// null, the edit commands do nothing.
QWebEngineView* focused_view() {
  for (QWidget* w = QApplication::focusWidget(); w; w = w->parentWidget())
    if (auto* v = qobject_cast<QWebEngineView*>(w)) return v;
  if (QWidget* a = QApplication::activeWindow())
    if (auto* v = qobject_cast<QWebEngineView*>(a)) return v;
  return nullptr;
}

// Application windows are the top-level widgets that are themselves web views. Menus and message
// boxes are top-level too and are left out by the cast.
QList<QWidget*> app_windows() {
  QList<QWidget*> out;
  for (QWidget* w : QApplication::topLevelWidgets())
    if (qobject_cast<QWebEngineView*>(w)) out << w;
  return out;
}

// The active window wins whatever its type, so an open About box can be the one closed or
// minimized. The first web view is the fallback; callers must expect null when there is none.
QWidget* target_window() {
  if (QWidget* a = QApplication::activeWindow()) return a;
  auto ws = app_windows();
  return ws.isEmpty() ? nullptr : ws.first();
}

// ------------------------------------------------------------ entries

class ActionEntry : public Item {
 public:
  ActionEntry(QAction* action, std::string id) : action_(action), id_(std::move(id)) {}
  std::string id() const override { return id_; }
  std::string text() const override {
    return on_gui([this] { return action_ ? action_->text().toStdString() : std::string(); });
  }
  // The text is converted before the switch to the GUI thread, while the action is checked for
  // null inside it, so it cannot be deleted there between the check and the use.
  Result<void> set_text(const std::string& text) override {
    return on_gui([this, t = to_q(text)]() -> Result<void> {
      if (!action_) return make_error("menu item is gone");
      action_->setText(t);
      return {};
    });
  }
  // Returns Qt's portable spelling rather than the text the item was created with: "Cmd+," comes
  // back as "Ctrl+,". An item without a shortcut gives an empty string.
  std::string accelerator() const override {
    return on_gui([this] {
      return action_ ? action_->shortcut().toString(QKeySequence::PortableText).toStdString() : std::string();
    });
  }
  // Hands out the raw pointer without switching threads, so call it on the GUI thread, as
  // add_entries does.
  QAction* action() const { return action_; }

 private:
  // Does not own the action. It turns null when Qt deletes the action, which the methods above
  // report as empty text or an error.
  QPointer<QAction> action_;
  std::string id_;
};

class MenuEntry : public Submenu {
 public:
  explicit MenuEntry(QMenu* menu) : menu_(menu) {}
  std::string text() const override {
    return on_gui([this] { return menu_ ? menu_->title().toStdString() : std::string(); });
  }
  Result<void> set_text(const std::string& text) override {
    return on_gui([this, t = to_q(text)]() -> Result<void> {
      if (!menu_) return make_error("submenu is gone");
      menu_->setTitle(t);
      return {};
    });
  }
  QMenu* menu() const { return menu_; }

 private:
  QPointer<QMenu> menu_;
};

class SeparatorEntry : public Entry {
 public:
  std::string text() const override { return {}; }
  Result<void> set_text(const std::string&) override { return make_error("a separator has no text"); }
};

// A plain list with no widget behind it. Widgets are filled from it in set_app_menu and
// build_tray, so one menu can serve both; they then share the same actions, and a changed text
// shows in both.
class ItemList : public Menu {
 public:
  std::vector<std::shared_ptr<Entry>> items;
};

// Must run on the GUI thread. The target takes no ownership of actions or submenus, so deleting it
// leaves them usable elsewhere. Null entries, entries whose Qt object is gone and entries of
// another backend match no branch or are skipped.
void add_entries(QWidget* to, const std::vector<std::shared_ptr<Entry>>& items) {
  auto* menu = qobject_cast<QMenu*>(to);
  auto* bar = qobject_cast<QMenuBar*>(to);
  for (const auto& e : items) {
    if (auto* a = dynamic_cast<ActionEntry*>(e.get())) {
      if (a->action()) to->addAction(a->action());
    } else if (auto* m = dynamic_cast<MenuEntry*>(e.get())) {
      if (!m->menu()) continue;
      if (menu)
        menu->addMenu(m->menu());
      else if (bar)
        bar->addMenu(m->menu());
    } else if (dynamic_cast<SeparatorEntry*>(e.get())) {
      if (menu)
        menu->addSeparator();
      else if (bar)
        bar->addSeparator();
    }
  }
}

// A handle that owns nothing: the icon is a child of qApp, so dropping the handle leaves it in the
// tray.
class QtTray : public TrayIcon {
 public:
  QtTray(std::string id, QSystemTrayIcon* icon, QMenu* menu) : id_(std::move(id)), icon_(icon), menu_(menu) {}
  std::string id() const override { return id_; }

 private:
  std::string id_;
  QPointer<QSystemTrayIcon> icon_;
  QPointer<QMenu> menu_;
};

// ------------------------------------------------------------ backend

class QtBackend : public Backend {
 public:
  explicit QtBackend(AppHandle& app) : app_(&app) {}

  Result<std::shared_ptr<Item>> create_item(const std::string& id, const std::string& text, bool enabled,
                                            const std::optional<std::string>& accelerator) override {
    return on_gui([&]() -> Result<std::shared_ptr<Item>> {
      auto* a = new QAction(to_q(text), holder());
      a->setEnabled(enabled);
      // An accelerator that does not parse costs the item its shortcut but does not make creation
      // fail.
      if (accelerator)
        if (auto k = parse_accelerator(*accelerator)) a->setShortcut(*k);
      // The id is copied into the connection. Ids are not checked for duplicates: two items with
      // the same id look alike to the listeners.
      QObject::connect(a, &QAction::triggered, a, [this, id] { dispatch(id); });
      return std::shared_ptr<Item>(std::make_shared<ActionEntry>(a, id));
    });
  }

  Result<std::shared_ptr<Entry>> create_predefined(Predefined kind,
                                                   const std::optional<AboutMetadata>& about) override {
    return on_gui([&]() -> Result<std::shared_ptr<Entry>> {
      if (kind == Predefined::Separator) return std::shared_ptr<Entry>(std::make_shared<SeparatorEntry>());
      if (kind == Predefined::Services) {
        auto* m = new QMenu(QStringLiteral("Services"));  // lives as long as the process
        return std::shared_ptr<Entry>(std::make_shared<MenuEntry>(m));
      }
      auto* a = new QAction(holder());
      a->setText(predefined_text(kind, about));
      QObject::connect(a, &QAction::triggered, a, [kind, about] { run_predefined(kind, about); });
      // The id is empty because these actions run run_predefined directly and never reach the menu
      // listeners.
      return std::shared_ptr<Entry>(std::make_shared<ActionEntry>(a, std::string()));
    });
  }

  Result<std::shared_ptr<Submenu>> create_submenu(const std::string& title,
                                                  const std::vector<std::shared_ptr<Entry>>& items) override {
    return on_gui([&]() -> Result<std::shared_ptr<Submenu>> {
      auto* m = new QMenu(to_q(title));  // lives as long as the process
      add_entries(m, items);
      return std::shared_ptr<Submenu>(std::make_shared<MenuEntry>(m));
    });
  }

  // Touches no Qt object, so it needs no switch to the GUI thread.
  Result<std::shared_ptr<Menu>> create_menu(const std::vector<std::shared_ptr<Entry>>& items) override {
    auto list = std::make_shared<ItemList>();
    list->items = items;
    return std::shared_ptr<Menu>(list);
  }

  Result<void> set_app_menu(std::shared_ptr<Menu> menu) override {
    // A null menu fails this cast too, so passing null returns an error and leaves the current
    // menu bar in place.
    auto* list = dynamic_cast<ItemList*>(menu.get());
    if (!list) return make_error("not a menu of this backend");
    return on_gui([&]() -> Result<void> {
      QWidget* win = main_widget(*app_);
      auto* bar = new QMenuBar(win);
      bar->setObjectName(QStringLiteral("tolva-app-menu"));
      // The window's palette carries the page's background; the bar keeps the system's.
      QPalette pal = QApplication::palette(bar);
      for (auto role : {QPalette::Window, QPalette::WindowText, QPalette::Button, QPalette::ButtonText, QPalette::Base,
                        QPalette::Text, QPalette::Highlight, QPalette::HighlightedText})
        pal.setColor(role, pal.color(role));  // marks the role as set, so the window's does not win
      bar->setPalette(pal);
      bar->setAutoFillBackground(true);
      add_entries(bar, list->items);
      if (win && win->layout()) {
        // The layout reserves room for the bar above the page. Without a layout the bar is laid
        // along the window's top edge at its preferred height.
        win->layout()->setMenuBar(bar);
      } else if (win) {
        bar->setGeometry(0, 0, win->width(), bar->sizeHint().height());
      }
      // Menu-bar shortcuts fire only while the bar is part of the window.
      if (win) bar->show();
      // The old bar goes after the new one is in place, and through the event loop, so a menu
      // action that replaces the menu does not destroy the bar it was triggered from.
      if (bar_) bar_->deleteLater();
      bar_ = bar;
      app_menu_ = std::move(menu);
      return {};
    });
  }

  void on_menu_event(MenuEventHandler handler) override {
    std::lock_guard lock(mu_);
    listeners_.push_back(std::move(handler));
  }

  Result<std::shared_ptr<TrayIcon>> build_tray(TrayConfig cfg) override {
    // A missing menu, or one of another backend, gives a tray icon without a context menu rather
    // than an error.
    auto* list = dynamic_cast<ItemList*>(cfg.menu.get());
    return on_gui([&]() -> Result<std::shared_ptr<TrayIcon>> {
      if (!QSystemTrayIcon::isSystemTrayAvailable()) return make_error("no system tray is available");
      auto* icon = new QSystemTrayIcon(qApp);
      icon->setObjectName(to_q(cfg.id));
      icon->setToolTip(to_q(cfg.tooltip));
      // The pixels must be exactly four bytes each with no row padding: a 32 by 32 icon needs 4096
      // bytes. Any other size falls back to a standard icon, since QImage would otherwise read
      // past the buffer.
      if (cfg.icon && cfg.icon->width && cfg.icon->height &&
          cfg.icon->bytes.size() == std::size_t(cfg.icon->width) * cfg.icon->height * 4) {
        QImage img(cfg.icon->bytes.data(), int(cfg.icon->width), int(cfg.icon->height), QImage::Format_RGBA8888);
        // The QImage merely wraps the bytes in `cfg`; the copy gives the icon pixels of its own
        // that outlast this call.
        icon->setIcon(QIcon(QPixmap::fromImage(img.copy())));
      } else {
        icon->setIcon(qApp->style()->standardIcon(QStyle::SP_ComputerIcon));
      }
      QMenu* menu = nullptr;
      if (list) {
        // Has no parent, and setContextMenu does not take ownership of it.
        menu = new QMenu();
        add_entries(menu, list->items);
        icon->setContextMenu(menu);
      }
      // Joins the list shared with the application menu, so this handler also receives the ids of
      // items chosen there. Passing the same handler to on_menu_event as well makes it run twice
      // per choice.
      if (cfg.on_menu_event) on_menu_event(cfg.on_menu_event);
      const bool menu_on_left = cfg.menu_on_left_click;
      QPointer<QMenu> menu_ptr(menu);
      QObject::connect(
          icon, &QSystemTrayIcon::activated, icon,
          [this, handler = cfg.on_tray_event, menu_on_left, menu_ptr](QSystemTrayIcon::ActivationReason r) {
            TrayEvent ev;
            switch (r) {
              case QSystemTrayIcon::Trigger:
                ev = {TrayEvent::Kind::Click, TrayEvent::Button::Left, TrayEvent::State::Up};
                // popup() returns at once, so the tray handler below still runs while the menu is
                // open.
                if (menu_on_left && menu_ptr) menu_ptr->popup(QCursor::pos());
                break;
              case QSystemTrayIcon::Context:
                ev = {TrayEvent::Kind::Click, TrayEvent::Button::Right, TrayEvent::State::Up};
                break;
              case QSystemTrayIcon::MiddleClick:
                ev = {TrayEvent::Kind::Click, TrayEvent::Button::Middle, TrayEvent::State::Up};
                break;
              case QSystemTrayIcon::DoubleClick:
                ev = {TrayEvent::Kind::DoubleClick, TrayEvent::Button::Left, TrayEvent::State::Up};
                break;
              default: return;
            }
            if (handler) handler(*app_, ev);
          });
      icon->show();
      return std::shared_ptr<TrayIcon>(std::make_shared<QtTray>(cfg.id, icon, menu));
    });
  }

  std::optional<Rgba> default_window_icon() const override {
    return on_gui([]() -> std::optional<Rgba> {
      const QIcon icon = QApplication::windowIcon();
      if (icon.isNull()) return std::nullopt;
      const auto sizes = icon.availableSizes();
      // An icon that lists no sizes is asked for 64 by 64. The pixmap may come out at another
      // size, so the result's width and height are taken from the image.
      const QSize size = sizes.isEmpty() ? QSize(64, 64) : sizes.last();
      QImage img = icon.pixmap(size).toImage().convertToFormat(QImage::Format_RGBA8888);
      if (img.isNull()) return std::nullopt;
      Rgba out;
      out.width = std::uint32_t(img.width());
      out.height = std::uint32_t(img.height());
      out.bytes.resize(std::size_t(out.width) * out.height * 4);
      // Copies row by row, so the tightly packed result does not depend on QImage's own row
      // stride. At 64 pixels wide, row 2 starts at byte 512.
      for (int y = 0; y < img.height(); ++y)
        std::memcpy(out.bytes.data() + std::size_t(y) * out.width * 4, img.constScanLine(y), out.width * 4);
      return out;
    });
  }

 private:
  // Parent of the menu objects: they live as long as the application.
  QObject* holder() { return qApp; }

  // The handlers run on a copy, outside the lock, so one may call on_menu_event without
  // deadlocking on the non-recursive mutex. A handler added that way hears the next event, not
  // this one.
  void dispatch(const std::string& id) {
    std::vector<MenuEventHandler> ls;
    {
      std::lock_guard lock(mu_);
      ls = listeners_;
    }
    for (auto& l : ls) l(*app_, id);
  }

  static QString predefined_text(Predefined kind, const std::optional<AboutMetadata>& about) {
    const QString name = about && about->name ? to_q(*about->name) : QCoreApplication::applicationName();
    switch (kind) {
      case Predefined::About: return QStringLiteral("About %1").arg(name);
      case Predefined::Hide: return QStringLiteral("Hide %1").arg(name);
      case Predefined::HideOthers: return QStringLiteral("Hide Others");
      case Predefined::ShowAll: return QStringLiteral("Show All");
      case Predefined::Quit: return QStringLiteral("Quit %1").arg(name);
      case Predefined::Undo: return QStringLiteral("Undo");
      case Predefined::Redo: return QStringLiteral("Redo");
      case Predefined::Cut: return QStringLiteral("Cut");
      case Predefined::Copy: return QStringLiteral("Copy");
      case Predefined::Paste: return QStringLiteral("Paste");
      case Predefined::SelectAll: return QStringLiteral("Select All");
      case Predefined::Fullscreen: return QStringLiteral("Toggle Full Screen");
      case Predefined::Minimize: return QStringLiteral("Minimize");
      case Predefined::Maximize: return QStringLiteral("Zoom");
      case Predefined::CloseWindow: return QStringLiteral("Close Window");
      case Predefined::Services: return QStringLiteral("Services");
      // Not reached from create_predefined, which returns its separator before asking for a text.
      case Predefined::Separator: break;
    }
    return {};
  }

  static void run_predefined(Predefined kind, const std::optional<AboutMetadata>& about) {
    auto edit = [](QWebEnginePage::WebAction a) {
      if (auto* v = focused_view()) v->page()->triggerAction(a);
    };
    switch (kind) {
      case Predefined::About: {
        const QString name = about && about->name ? to_q(*about->name) : QCoreApplication::applicationName();
        const QString version =
            about && about->version ? to_q(*about->version) : QCoreApplication::applicationVersion();
        // The body is rich text, so each supplied value is escaped: "A & B" would otherwise be
        // read as markup. Both values go through one arg() call, so a "%2" inside the name is not
        // replaced.
        QString body = QStringLiteral("<b>%1</b><br>Version %2").arg(name.toHtmlEscaped(), version.toHtmlEscaped());
        if (about && about->copyright) body += "<br>" + to_q(*about->copyright).toHtmlEscaped();
        if (about && about->comments) body += "<br>" + to_q(*about->comments).toHtmlEscaped();
        auto* box = new QMessageBox(QMessageBox::Information, QStringLiteral("About %1").arg(name), body,
                                    QMessageBox::Ok, target_window());
        // The box is shown without blocking and deletes itself when closed, so nothing keeps a
        // pointer to it.
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->show();
        return;
      }
      // Without a dock to bring it back, "hiding" the application minimizes its windows.
      case Predefined::Hide:
        for (QWidget* w : app_windows()) w->showMinimized();
        return;
      case Predefined::ShowAll:
        for (QWidget* w : app_windows()) {
          // Clears just the minimized flag, so a window that was maximized before comes back
          // maximized.
          w->setWindowState(w->windowState() & ~Qt::WindowMinimized);
          w->show();
        }
        return;
      case Predefined::HideOthers:  // other applications are not ours to hide here
        return;
      case Predefined::Quit:
        QCoreApplication::exit(0);  // the system's terminate: no close requests, no exit request
        return;
      case Predefined::Undo: return edit(QWebEnginePage::Undo);
      case Predefined::Redo: return edit(QWebEnginePage::Redo);
      case Predefined::Cut: return edit(QWebEnginePage::Cut);
      case Predefined::Copy: return edit(QWebEnginePage::Copy);
      case Predefined::Paste: return edit(QWebEnginePage::Paste);
      case Predefined::SelectAll: return edit(QWebEnginePage::SelectAll);
      case Predefined::Fullscreen:
        if (QWidget* w = target_window()) w->isFullScreen() ? w->showNormal() : w->showFullScreen();
        return;
      case Predefined::Minimize:
        if (QWidget* w = target_window()) w->showMinimized();
        return;
      case Predefined::Maximize:
        if (QWidget* w = target_window()) w->isMaximized() ? w->showNormal() : w->showMaximized();
        return;
      case Predefined::CloseWindow:
        // Unlike Quit, this sends the window a close event, which it can refuse.
        if (QWidget* w = target_window()) w->close();
        return;
      case Predefined::Services:
      case Predefined::Separator: return;
    }
  }

  AppHandle* app_;
  // Guards listeners_ alone; bar_ and app_menu_ are changed on the GUI thread.
  std::mutex mu_;
  std::vector<MenuEventHandler> listeners_;
  // The bar is a child of the main window and is deleted with it; the QPointer then turns null,
  // and the next set_app_menu has nothing to remove.
  QPointer<QMenuBar> bar_;
  std::shared_ptr<Menu> app_menu_;
};

}  // namespace

Backend& backend(AppHandle& app) {
  // One backend per application, created on first use and kept in its managed state. The returned
  // reference is valid only as long as that state holds the Installed object.
  if (auto h = app.state_of<Installed>()) return *h->backend;
  auto fresh = std::make_shared<Installed>();
  fresh->backend = std::make_shared<QtBackend>(app);
  app.state().manage<Installed>(fresh);
  return *app.state_of<Installed>()->backend;
}

}  // namespace framework::menu
