// The Qt menu backend and the window buttons on real widgets (Xvfb with a
// window manager, where full screen works).
#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QMenu>
#include <QMenuBar>
#include <QSystemTrayIcon>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWidget>

#include "commands/commands.hpp"
#include "framework/menu.hpp"
#include "framework/testing/fake_app.hpp"
#include "framework/testing/log_capture.hpp"
#include "shell/app_menu/app_menu.hpp"
#include "shell/labels/labels.hpp"
#include "shell/title_bar/title_bar.hpp"
#include "shell/tray/tray.hpp"
#include "shell/window/window.hpp"

using framework::log::Level;
using framework::testing::FakeApp;
using framework::testing::LogCapture;
namespace tb = app_lib::shell::title_bar;

namespace {

// Real Qt widgets are driven through the menu backend and the window-button code. qt() has to run
// before a test makes its first widget, since Qt needs the application object for that.
// WidgetWindow hands a real widget to the shell code as its native window, while FakeApp records
// the emitted events, so a test acts on the widget and reads the outcome from the app, the log or
// the widget's children. Window changes arrive as events from the X server, so the tests wait with
// settled instead of checking at once.
QApplication& qt() {
  // QApplication takes argc by reference and goes on using argc and argv, so both must live as
  // long as it does.
  static int argc = 1;
  static char name[] = "tolva-test";
  static char* argv[] = {name, nullptr};
  static QApplication* app = [] {
    QCoreApplication::setApplicationName("Tolva");
    return new QApplication(argc, argv);
  }();
  return *app;
}

// A fake window whose native object is a real widget.
class WidgetWindow : public framework::testing::FakeWindow {
 public:
  // The widget is not owned. It is a local of the test and must outlive every use of this handle.
  explicit WidgetWindow(QWidget* w) : FakeWindow("main"), w_(w) {}
  void* native() const override { return w_; }

 private:
  QWidget* w_;
};

// Processes events until `done` holds; false when it still does not after
// 30 s (a busy machine can be slow to map, resize or full-screen a window).
template <class F>
bool settled(F done) {
  QElapsedTimer t;
  t.start();
  // The condition is tested before the clock, so one that already holds returns at once. qWait
  // runs the event loop; a plain sleep would never deliver the events being waited for.
  while (!done()) {
    if (t.elapsed() > 30000) return false;
    QTest::qWait(10);
  }
  return true;
}

TEST(QtMenus, ApplicationMenuOnTheWindowWithRelabelAndShortcut) {
  qt();
  auto log = LogCapture::install();
  QWidget window;
  new QVBoxLayout(&window);
  window.resize(800, 600);
  window.show();
  // Declared after window, so the app and the handle it holds are destroyed before the widget they
  // point to.
  FakeApp app;
  app.main_window = std::make_shared<WidgetWindow>(&window);

  ASSERT_TRUE(app_lib::shell::app_menu::install(app).ok());
  auto* bar = window.findChild<QMenuBar*>("tolva-app-menu");
  ASSERT_NE(bar, nullptr);
  auto titles = [&] {
    QStringList t;
    for (QAction* a : bar->actions()) t << a->text();
    return t;
  };
  EXPECT_EQ(titles(), (QStringList{"Tolva", "Edit", "View", "Window"}));
  QMenu* first = bar->actions()[0]->menu();
  ASSERT_NE(first, nullptr);
  QStringList items;
  for (QAction* a : first->actions()) items << (a->isSeparator() ? "-" : a->text());
  EXPECT_EQ(items, (QStringList{"About Tolva", "-", "Settings\u2026", "-", "Services", "-", "Hide Tolva", "Hide Others",
                                "Show All", "-", "Quit Tolva"}));
  QAction* settings = first->actions()[2];
  // The menu asks for "Cmd+,", which this backend has to turn into Ctrl and comma.
  EXPECT_EQ(settings->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Comma));
  for (QAction* a : first->actions()) EXPECT_TRUE(a->isEnabled());

  // Choosing the item reaches the page.
  settings->trigger();
  ASSERT_EQ(app.emitted().size(), 1u);
  EXPECT_EQ(app.emitted()[0].event, "menu-open-settings");

  // The page's words land in the live menu; the shortcut stays.
  app_lib::shell::labels::set_shell_labels(app, {"Åpne", "Avslutt", "Innstillinger…", "Rediger", "Vis", "Vindu"});
  EXPECT_EQ(titles(), (QStringList{"Tolva", "Rediger", "Vis", "Vindu"}));
  EXPECT_EQ(settings->text(), "Innstillinger…");
  EXPECT_EQ(settings->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Comma));

  // The shortcut itself, typed into the window.
  window.activateWindow();
  // Qt matches a menu shortcut only in the active window, so a key typed before activation would
  // be lost.
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window, 30000));
  QTest::keyClick(&window, Qt::Key_Comma, Qt::ControlModifier);
  // One event came from trigger() and the second must come from the key. The check after it prints
  // the actual count if the wait ran out.
  EXPECT_TRUE(settled([&] { return app.emitted().size() == 2u; }));
  EXPECT_EQ(app.emitted().size(), 2u);

  // A second installation replaces the first bar (the old one is deleted later).
  ASSERT_TRUE(app_lib::shell::app_menu::install(app).ok());
  // Both bars are children of the window until the event loop runs the deferred deletion, so a
  // count taken at once could still be two.
  EXPECT_TRUE(settled([&] { return window.findChildren<QMenuBar*>("tolva-app-menu").size() == 1; }));
  EXPECT_EQ(window.findChildren<QMenuBar*>("tolva-app-menu").size(), 1);
  EXPECT_TRUE(log->messages(Level::Warn).empty());
}

TEST(QtMenus, TrayWithoutASystemTrayIsReportedAndLeftOut) {
  qt();
  auto log = LogCapture::install();
  // The test rests on there being no system tray, so a display that has one stops it here with a
  // clear reason.
  ASSERT_FALSE(QSystemTrayIcon::isSystemTrayAvailable());
  FakeApp app;
  EXPECT_FALSE(app_lib::shell::tray::build_tray(app));
  EXPECT_TRUE(log->contains(
      Level::Error, "app_lib::shell::tray",
      "[Startup] tray icon unavailable (no system tray is available) \u2014 closing the window will quit"));
  EXPECT_FALSE(app_lib::shell::window::TRAY_ALIVE.load());
  EXPECT_FALSE(app.state_of<app_lib::shell::tray::TrayItems>());
}

QRect button_rect(QWidget& window, const char* name) {
  auto* b = window.findChild<QToolButton*>(name);
  // The position is relative to the window and not to the strip that holds the button. A missing
  // button gives an empty rectangle, which matches none of the expected ones.
  return b ? QRect(b->mapTo(&window, QPoint(0, 0)), b->size()) : QRect();
}

TEST(QtTitleBar, PlacesReplacesAndLeavesFullScreenAlone) {
  qt();
  auto log = LogCapture::install();
  QWidget window;
  // Without a frame the window manager draws no title bar, and the code adds buttons of its own.
  // The decorated window at the end is the opposite case.
  window.setWindowFlag(Qt::FramelessWindowHint);
  window.resize(800, 600);
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window, 30000));
  FakeApp app;
  auto handle = std::make_shared<WidgetWindow>(&window);

  auto r = tb::place_traffic_lights(app, handle, 12, 20);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value(), framework::Json(68.0));
  EXPECT_TRUE(log->contains(Level::Debug, "app_lib::shell::title_bar",
                            "[Chrome] traffic lights at x=12 centred 20pt, ending at 68pt"));
  // Top-left coordinates: a 40-point strip at the top, buttons 12 points down.
  EXPECT_EQ(button_rect(window, "tolva-close"), QRect(12, 12, 14, 16));
  EXPECT_EQ(button_rect(window, "tolva-minimize"), QRect(32, 12, 14, 16));
  EXPECT_EQ(button_rect(window, "tolva-zoom"), QRect(52, 12, 14, 16));
  // Qt counts y downwards, so the 2 * 20 = 40 high strip is at 0, where the upward count of
  // FakeSurface gives 560.
  EXPECT_EQ(window.findChild<QWidget*>("tolva-title-buttons")->geometry(), QRect(0, 0, 800, 40));

  // A resize puts displaced buttons back.
  window.findChild<QToolButton*>("tolva-close")->move(300, 300);
  window.resize(900, 700);
  EXPECT_TRUE(settled([&] { return window.size() == QSize(900, 700); }));
  EXPECT_TRUE(settled([&] { return button_rect(window, "tolva-close") == QRect(12, 12, 14, 16); }));
  EXPECT_EQ(button_rect(window, "tolva-close"), QRect(12, 12, 14, 16));

  // In full screen nothing moves; the placement given then applies on leaving it.
  window.showFullScreen();
  // Qt reports the full-screen state as soon as it is requested. The size shows that the window
  // has really changed.
  ASSERT_TRUE(settled([&] { return window.isFullScreen() && window.size() != QSize(900, 700); }));
  auto full = tb::place_traffic_lights(app, handle, 30.5, 14);
  ASSERT_TRUE(full.ok());
  EXPECT_TRUE(full.value().is_null());
  EXPECT_TRUE(log->contains(Level::Debug, "app_lib::shell::title_bar",
                            "[Chrome] traffic lights left to AppKit (fullscreen or no buttons)"));
  EXPECT_EQ(button_rect(window, "tolva-close"), QRect(12, 12, 14, 16));
  window.showNormal();
  ASSERT_TRUE(settled([&] { return !window.isFullScreen(); }));
  // The strip is 2 * 14 = 28 high, so a 16-high button sits (28 - 16) / 2 = 6 down.
  EXPECT_TRUE(settled([&] { return button_rect(window, "tolva-close").topLeft() == QPoint(31, 6); }));
  EXPECT_EQ(button_rect(window, "tolva-close").topLeft(), QPoint(31, 6));  // 30.5 rounds; 28-point strip

  // A window decorated by the window manager keeps its own buttons.
  QWidget decorated;
  decorated.show();
  auto none = tb::place_traffic_lights(app, std::make_shared<WidgetWindow>(&decorated), 12, 20);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none.value().is_null());
  // The refusal must also leave no empty strip behind in the window.
  EXPECT_EQ(decorated.findChild<QWidget*>("tolva-title-buttons"), nullptr);
}

TEST(QtTitleBar, CommandAnswersThroughTheDispatcher) {
  qt();
  LogCapture::install();
  QWidget window;
  window.setWindowFlag(Qt::FramelessWindowHint);
  window.resize(400, 300);
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window, 30000));
  FakeApp app;
  app.main_window = std::make_shared<WidgetWindow>(&window);
  // The test keeps its own reference, so it can read the answer after the dispatcher has returned.
  auto resolver = std::make_shared<framework::testing::RecordingResolver>();
  framework::Invoke inv;
  inv.command = "place_traffic_lights";
  inv.body.json_text = R"({"x":7,"centerY":14})";
  inv.body.json = framework::Json::parse(inv.body.json_text);
  inv.resolver = resolver;
  inv.app = &app;
  inv.window = app.main_window;
  // The dispatcher's return value is separate from the command's result, which the resolver holds
  // in ok and json.
  ASSERT_TRUE(app_lib::commands::commands(inv));
  ASSERT_TRUE(resolver->answered);
  EXPECT_TRUE(resolver->ok) << resolver->error;
  // The end lies 56 past the given x: 7 gives 63 here, as 12 gave 68 above.
  EXPECT_EQ(resolver->json, framework::Json(63.0));
}

}  // namespace
