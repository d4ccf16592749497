// The set-up hook, the menu and tray handlers and the shell labels over the
// recording application and menu backend.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "commands/commands.hpp"
#include "framework/testing/fake_app.hpp"
#include "framework/testing/fake_menu.hpp"
#include "framework/testing/log_capture.hpp"
#include "lib/startup.hpp"
#include "notify/center.hpp"
#include "shell/app_menu/app_menu.hpp"
#include "shell/crash/crash.hpp"
#include "shell/tray/tray.hpp"
#include "shell/window/window.hpp"

namespace fs = std::filesystem;
using framework::log::Level;
using framework::menu::Predefined;
using framework::menu::TrayEvent;
using framework::testing::FakeApp;
using framework::testing::FakeMenuBackend;
using framework::testing::LogCapture;
using Entry = FakeMenuBackend::FakeEntry;

namespace {

// The set-up hook, the menu and tray handlers and the label command run here against fakes that
// record what they are told. Fixture installs the log capture, fills in the app's context and
// paths and puts the fake menu backend in place; this has to come before setup_desktop or install,
// which build their menus through it. A test then reads the recorded entries, sends menu ids or
// tray events back through the backend, or sets one of its fail_ fields to make a single step go
// wrong. Commands pass through call, which gives JSON to the dispatcher and returns the recorded
// answer.
struct Fixture {
  Fixture() {
    log = LogCapture::install();
    app.context_.identifier = "";  // no bundle identifier: no notification centre
    app.context_.package.version = "8.17.5";
    app.paths_.log_dir = "/home/u/.local/state/app.tolva.client/logs";
    menus = framework::testing::install_fake_menus(app);
    // A 2 by 2 image with four bytes per pixel needs 16 bytes. The tray icon is later compared
    // with them.
    menus->window_icon = framework::menu::Rgba{std::vector<std::uint8_t>(16, 200), 2, 2};
  }
  FakeApp app;
  std::shared_ptr<LogCapture> log;
  std::shared_ptr<FakeMenuBackend> menus;
};

// A submenu is not an entry itself but holds one, so it is unwrapped first. For any other type the
// reference cast throws, which fails the test instead of reading a wrong object. The result refers
// into the menu and is valid only while the menu keeps the item.
const Entry& entry(const std::shared_ptr<framework::menu::Entry>& e) {
  if (auto* s = dynamic_cast<FakeMenuBackend::FakeSubmenu*>(e.get())) return *s->e;
  return dynamic_cast<const Entry&>(*e);
}

// "Title: item, item, ..." with predefined items by name.
std::string describe(const Entry& sub) {
  // Indexed by the numeric value of Predefined, so the names must stand in the order of that enum.
  // A value added there needs its name at the same place here.
  static const char* names[] = {"About",      "Services", "Hide",     "HideOthers",  "ShowAll", "Quit",
                                "Undo",       "Redo",     "Cut",      "Copy",        "Paste",   "SelectAll",
                                "Fullscreen", "Minimize", "Maximize", "CloseWindow", "-"};
  std::ostringstream out;
  out << sub.text() << ":";
  for (const auto& c : sub.children) {
    const Entry& e = entry(c);
    // A predefined item prints its name, with "-" for a separator; one of the app's own prints as
    // id=text, such as menu-settings=Settings….
    out << " " << (e.kind == Entry::Kind::Predefined ? names[int(e.predefined)] : e.id() + "=" + e.text());
  }
  return out.str();
}

TEST(SetupDesktop, NormalStartBuildsMenuAndTrayAndLogsOnlyTheStartupLines) {
  Fixture f;
  ASSERT_TRUE(app_lib::setup_desktop(f.app).ok());

  // The whole list is compared, so an additional info line or a changed order fails as well.
  EXPECT_EQ(f.log->messages(Level::Info),
            (std::vector<std::string>{"[Startup] Tolva v8.17.5 ready (pid " + std::to_string(::getpid()) + ")",
                                      "[Startup] Log file: /home/u/.local/state/app.tolva.client/logs/tolva.log",
                                      "[Startup] setup complete \u2014 handing off to the webview"}));
  EXPECT_TRUE(
      f.log->contains(Level::Debug, "app_lib::notify::macos",
                      "Notifications: no bundle identifier (unbundled dev build) \u2014 macOS notifications are off"));

  // The application menu.
  ASSERT_TRUE(f.menus->app_menu);
  std::vector<std::string> bar;
  for (const auto& s : f.menus->app_menu->items) bar.push_back(describe(entry(s)));
  EXPECT_EQ(bar, (std::vector<std::string>{
                     "Tolva: About - menu-settings=Settings\u2026 - Services - Hide HideOthers ShowAll - Quit",
                     "Edit: Undo Redo - Cut Copy Paste SelectAll", "View: Fullscreen",
                     "Window: Minimize Maximize - CloseWindow"}));
  const Entry& about = entry(entry(f.menus->app_menu->items[0]).children[0]);
  ASSERT_TRUE(about.about.has_value());
  EXPECT_FALSE(about.about->name || about.about->version || about.about->copyright || about.about->comments);
  // These are handles to the menu's own items, kept as app state so that a later label change can
  // reach them.
  auto words = f.app.state_of<app_lib::shell::app_menu::MenuWords>();
  ASSERT_TRUE(words);
  EXPECT_EQ(words->settings->id(), "menu-settings");
  // The fake keeps the accelerator as it was written; turning it into real keys is left to a real
  // backend.
  EXPECT_EQ(words->settings->accelerator(), "Cmd+,");
  EXPECT_EQ(words->edit->text(), "Edit");
  EXPECT_EQ(words->window->text(), "Window");

  // The tray.
  ASSERT_TRUE(f.menus->tray);
  const auto& cfg = f.menus->tray->config;
  EXPECT_EQ(cfg.id, "tolva-tray");
  EXPECT_EQ(cfg.tooltip, "Tolva");
  EXPECT_FALSE(cfg.title);
  EXPECT_FALSE(cfg.icon_as_template);
  EXPECT_FALSE(cfg.menu_on_left_click);
  ASSERT_TRUE(cfg.icon);
  EXPECT_EQ(cfg.icon->bytes, f.menus->window_icon->bytes);
  // The fake backend made this menu, so its real type is known. The static cast itself checks
  // nothing.
  auto tray_menu = std::static_pointer_cast<FakeMenuBackend::FakeMenu>(cfg.menu);
  ASSERT_EQ(tray_menu->items.size(), 3u);
  EXPECT_EQ(entry(tray_menu->items[0]).id() + "=" + entry(tray_menu->items[0]).text(), "show=Open Tolva");
  EXPECT_EQ(entry(tray_menu->items[1]).predefined, Predefined::Separator);
  EXPECT_EQ(entry(tray_menu->items[2]).id() + "=" + entry(tray_menu->items[2]).text(), "quit=Quit");
  EXPECT_TRUE(f.app.state_of<app_lib::shell::tray::TrayItems>());

  EXPECT_TRUE(app_lib::shell::window::TRAY_ALIVE.load());
  EXPECT_TRUE(app_lib::shell::crash::STARTUP_DONE.load());
  // This follows from the empty identifier in Fixture: with notifications off, no delegate is
  // made.
  EXPECT_EQ(app_lib::notify::macos::DELEGATE, nullptr);
}

TEST(SetupDesktop, FailedTrayDegradesAndNotesTheError) {
  Fixture f;
  // The process id keeps parallel runs apart. Anything left by an earlier process with the same id
  // is deleted first, so a note found below comes from this run.
  const fs::path dir = fs::temp_directory_path() / ("tolva-tray-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  ::setenv("LOCALAPPDATA", dir.c_str(), 1);
  // Two faults at once: the missing icon costs only a warning, while the failing tray costs an
  // error line and a crash note. Neither ends the set-up, which still returns ok.
  f.menus->window_icon.reset();
  f.menus->fail_tray = "boom";

  ASSERT_TRUE(app_lib::setup_desktop(f.app).ok());
  EXPECT_TRUE(f.log->contains(Level::Warn, "app_lib::shell::tray",
                              "[Startup] no default window icon \u2014 tray falls back to the system default"));
  EXPECT_TRUE(f.log->contains(Level::Error, "app_lib::shell::tray",
                              "[Startup] tray icon unavailable (boom) \u2014 closing the window will quit"));
  // The note is found under the LOCALAPPDATA folder set above and not in the fixture's log_dir.
  std::ifstream note(dir / "app.tolva.client" / "logs" / "crash.log");
  std::stringstream text;
  text << note.rdbuf();
  // The search starts at a closing bracket, so whatever the line has before it is not checked.
  EXPECT_NE(text.str().find("] tray icon unavailable: boom\n"), std::string::npos) << text.str();
  // The flag must agree with the error line: with no tray icon to bring the window back, closing
  // it has to quit.
  EXPECT_FALSE(app_lib::shell::window::TRAY_ALIVE.load());
  EXPECT_FALSE(f.app.state_of<app_lib::shell::tray::TrayItems>());
  EXPECT_TRUE(f.app.state_of<app_lib::shell::app_menu::MenuWords>());
  EXPECT_TRUE(app_lib::shell::crash::STARTUP_DONE.load());
  fs::remove_all(dir);
}

TEST(SetupDesktop, MenuFailureEndsSetupBeforeStartupIsDone) {
  struct Case {
    // An empty optional leaves that fault off, and each row turns on exactly one.
    std::optional<std::string> item;
    std::optional<Predefined> predefined;
    bool install;
  } cases[] = {
      {"menu-settings", {}, false},
      {{}, Predefined::About, false},
      {{}, Predefined::CloseWindow, false},
      {{}, Predefined::Separator, false},
      {{}, {}, true},
  };
  // Every row gets a new fixture, so a half-built menu or an earlier fault cannot carry over into
  // the next.
  for (const auto& c : cases) {
    Fixture f;
    f.menus->fail_item_id = c.item;
    f.menus->fail_predefined = c.predefined;
    f.menus->fail_install = c.install;
    auto r = app_lib::setup_desktop(f.app);
    EXPECT_FALSE(r.ok());
    EXPECT_FALSE(r.error().empty());
    EXPECT_FALSE(f.app.state_of<app_lib::shell::app_menu::MenuWords>());
    // The menu comes before the tray, and its failure is returned at once, so no tray is built. A
    // failing tray, by contrast, only degrades the start.
    EXPECT_FALSE(f.menus->tray);
    EXPECT_FALSE(app_lib::shell::crash::STARTUP_DONE.load());
  }
}

TEST(MenuHandlers, SettingsItemShowsTheWindowAndTellsThePage) {
  Fixture f;
  ASSERT_TRUE(app_lib::shell::app_menu::install(f.app).ok());
  // The window is hidden and minimized, yet the settings item is expected to call only show and
  // set_focus. The tray's "show" item also calls unminimize.
  f.app.main_window->visible = false;
  f.app.main_window->minimized = true;

  f.menus->activate("menu-settings");
  EXPECT_EQ(f.app.main_window->calls(), (std::vector<std::string>{"show", "set_focus"}));
  ASSERT_EQ(f.app.emitted().size(), 1u);
  EXPECT_EQ(f.app.emitted()[0].event, "menu-open-settings");
  EXPECT_TRUE(f.app.emitted()[0].payload.is_null());

  // Other ids do nothing here.
  for (const char* id : {"menu-settings2", "", "show", "quit"}) app_lib::shell::app_menu::on_menu_event(f.app, id);
  // "menu-settings2" rules out a match by prefix, and "show" and "quit" belong to the tray's
  // handler.
  EXPECT_EQ(f.app.emitted().size(), 1u);

  // Without the window the page still hears it; a failed emit is logged.
  f.app.main_window = std::make_shared<framework::testing::FakeWindow>("other");
  f.menus->activate("menu-settings");
  EXPECT_EQ(f.app.emitted().size(), 2u);
  f.app.fail_emit = true;
  f.menus->activate("menu-settings");
  EXPECT_TRUE(f.log->contains(Level::Warn, "app_lib::shell::app_menu", "[Menu] settings event failed: no web view"));
}

TEST(TrayHandlers, MenuItemsAndLeftClickRelease) {
  Fixture f;
  ASSERT_TRUE(app_lib::setup_desktop(f.app).ok());
  // Returns the calls recorded so far and puts in a new window, so each check sees only what
  // happened since the last one. The label stays "main" so that the handlers still find it.
  auto window_calls = [&] {
    auto c = f.app.main_window->calls();
    f.app.main_window = std::make_shared<framework::testing::FakeWindow>("main");
    return c;
  };
  const std::vector<std::string> shown{"show", "unminimize", "set_focus"};

  f.menus->activate("show");
  EXPECT_EQ(window_calls(), shown);
  EXPECT_EQ(f.app.emitted().back().event, "window-visibility-changed");
  f.menus->activate("quit");
  // The fake only records the request with its exit code 0, so the test goes on running.
  EXPECT_EQ(f.app.exit_requests(), std::vector<int>{0});
  f.menus->activate("menu-other");
  EXPECT_TRUE(window_calls().empty());

  using K = TrayEvent::Kind;
  using B = TrayEvent::Button;
  using S = TrayEvent::State;
  // Only the release of the left button shows the window. A click sends both Down and Up, so
  // reacting to both would show it twice.
  struct {
    TrayEvent ev;
    bool shows;
  } cases[] = {
      {{K::Click, B::Left, S::Up}, true},        {{K::Click, B::Left, S::Down}, false},
      {{K::Click, B::Right, S::Up}, false},      {{K::Click, B::Middle, S::Up}, false},
      {{K::DoubleClick, B::Left, S::Up}, false}, {{K::Enter, B::Left, S::Up}, false},
      {{K::Move, B::Left, S::Up}, false},        {{K::Leave, B::Left, S::Up}, false},
  };
  for (const auto& c : cases) {
    f.menus->tray_event(c.ev);
    // The numbers name the failing row by its kind and button. The state is not printed, so the
    // two left-click rows look alike.
    EXPECT_EQ(window_calls(), c.shows ? shown : std::vector<std::string>{}) << int(c.ev.kind) << int(c.ev.button);
  }
  EXPECT_EQ(f.app.exit_requests(), std::vector<int>{0});
}

// Runs a command through the dispatcher with `json_text` as its body.
struct Answer {
  bool ok = false;
  framework::Json json;
  std::string error;
};
// Nothing here waits, so the command has to answer before the dispatcher returns. The resolver is
// shared with the invocation, and the reference kept here lets the answer be read afterwards.
Answer call(FakeApp& app, const std::string& command, const std::string& json_text) {
  auto resolver = std::make_shared<framework::testing::RecordingResolver>();
  framework::Invoke inv;
  inv.command = command;
  inv.body.json_text = json_text;
  inv.body.json = framework::Json::parse(json_text);
  inv.resolver = resolver;
  inv.app = &app;
  inv.window = app.main_window;
  EXPECT_TRUE(app_lib::commands::commands(inv));
  EXPECT_TRUE(resolver->answered);
  return {resolver->ok, resolver->json, resolver->error};
}

TEST(ShellLabels, RelabelTrayAndMenu) {
  Fixture f;
  // Before set-up there is nothing to relabel.
  auto early = call(f.app, "set_shell_labels", R"({"labels":["a","b","c","d","e","f"]})");
  EXPECT_TRUE(early.ok);
  EXPECT_TRUE(early.json.is_null());

  ASSERT_TRUE(app_lib::setup_desktop(f.app).ok());
  // Reads the live items in the same order as the array form, so the result can be compared with
  // the labels sent.
  auto texts = [&] {
    auto t = f.app.state_of<app_lib::shell::tray::TrayItems>();
    auto m = f.app.state_of<app_lib::shell::app_menu::MenuWords>();
    return std::vector<std::string>{t->open->text(), t->quit->text(), m->settings->text(),
                                    m->edit->text(), m->view->text(), m->window->text()};
  };
  // The keys come in reverse order with an additional "help", which shows that labels are matched
  // by name and unknown ones are ignored.
  auto r = call(
      f.app, "set_shell_labels",
      R"({"labels":{"window":"Vindu","view":"Vis","edit":"Rediger","settings":"Innstillinger…","quit":"Avslutt","open":"Åpne","help":"Hjelp"}})");
  EXPECT_TRUE(r.ok) << r.error;
  EXPECT_EQ(texts(), (std::vector<std::string>{"Åpne", "Avslutt", "Innstillinger…", "Rediger", "Vis", "Vindu"}));
  EXPECT_EQ(entry(f.menus->app_menu->items[0]).text(), "Tolva");
  EXPECT_EQ(f.app.state_of<app_lib::shell::app_menu::MenuWords>()->settings->accelerator(), "Cmd+,");

  // Texts pass unchanged, empty ones too.
  EXPECT_TRUE(call(f.app, "set_shell_labels", R"({"labels":[" a ","","c","d","e","f"]})").ok);
  EXPECT_EQ(texts(), (std::vector<std::string>{" a ", "", "c", "d", "e", "f"}));

  // All of these are refused while the arguments are read, before any label is set. Too few and
  // too many elements give different messages: five values run out early, while seven leave one
  // over.
  struct {
    const char* body;
    const char* error;
  } refused[] = {
      {R"({"labels":{"open":"a","quit":"b","settings":"c","edit":"d","view":"e"}})", "missing field `window`"},
      {R"({"labels":{"open":"a","open":"x","quit":"b","settings":"c","edit":"d","view":"e","window":"f"}})",
       "duplicate field `open`"},
      {R"({"labels":["a","b","c","d","e"]})", "invalid length 5, expected struct ShellLabels with 6 elements"},
      {R"({"labels":["a","b","c","d","e","f","g"]})", "invalid length 7, expected fewer elements in array"},
      {R"({"labels":"open"})", "invalid type: string \"open\", expected struct ShellLabels"},
  };
  for (const auto& c : refused) {
    auto bad = call(f.app, "set_shell_labels", c.body);
    EXPECT_FALSE(bad.ok) << c.body;
    // Each row holds only the end of the message; the part that names the argument and the command
    // is the same for all.
    EXPECT_EQ(bad.error, std::string("invalid args `labels` for command `set_shell_labels`: ") + c.error);
  }
  // The texts are still those of the last accepted call, so a refused one changes nothing, not
  // even the labels read before its error. Such errors go to the caller and not to the log.
  EXPECT_EQ(texts(), (std::vector<std::string>{" a ", "", "c", "d", "e", "f"}));
  EXPECT_TRUE(f.log->messages(Level::Warn).empty());
}

TEST(ShellLabels, FailuresLogTheFirstErrorOncePerSurface) {
  Fixture f;
  ASSERT_TRUE(app_lib::setup_desktop(f.app).ok());
  auto tray = f.app.state_of<app_lib::shell::tray::TrayItems>();
  auto menu = f.app.state_of<app_lib::shell::app_menu::MenuWords>();
  // The fault is planted in the live items after a normal set-up, so building the menus succeeds
  // and only the relabelling fails.
  std::static_pointer_cast<Entry>(tray->open)->fail_set_text = "open gone";
  std::static_pointer_cast<Entry>(tray->quit)->fail_set_text = "quit gone";
  std::static_pointer_cast<FakeMenuBackend::FakeSubmenu>(menu->view)->e->fail_set_text = "view gone";

  // Failed items do not fail the command; they show up only as warnings in the log.
  EXPECT_TRUE(call(f.app, "set_shell_labels", R"({"labels":["o","q","s","e","v","w"]})").ok);
  auto warns = f.log->records();
  std::vector<std::string> lines;
  for (const auto& r : warns)
    if (r.level == Level::Warn) lines.push_back(r.target + " " + r.message);
  // Both tray items fail, but only "open gone" is logged, as open comes before quit. The menu
  // keeps its own first error, so "view gone" gets a line too.
  EXPECT_EQ(lines, (std::vector<std::string>{"app_lib::shell::tray [Tray] relabel failed: open gone",
                                             "app_lib::shell::app_menu [Menu] relabel failed: view gone"}));
  // The other menu texts were still set.
  EXPECT_EQ(menu->settings->text(), "s");
  // window comes after view in the label order, so its new text shows that the failure did not end
  // the relabelling.
  EXPECT_EQ(menu->window->text(), "w");
}

}  // namespace
