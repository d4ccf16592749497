// The notification centre against a stand-in desktop notification service on
// a private session bus (python3-dbusmock's notification daemon).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QProcess>

#include "commands/commands.hpp"
#include "framework/testing/fake_app.hpp"
#include "framework/testing/log_capture.hpp"
#include "notify/commands.hpp"
#include "notify/center.hpp"
#include "shell/launch/launch.hpp"

namespace fs = std::filesystem;
using framework::log::Level;
using framework::testing::FakeApp;
using framework::testing::LogCapture;

namespace {

// QCoreApplication keeps referring to argc and argv, so both are static and outlive it. The object
// is made on first use and kept until the process ends.
QCoreApplication& qt() {
  static int argc = 1;
  static char name[] = "tolva-test";
  static char* argv[] = {name, nullptr};
  static auto* app = new QCoreApplication(argc, argv);
  return *app;
}

// D-Bus replies and signals reach their handlers only while events are processed, so waiting means
// running the event loop in short slices and testing the condition after each. The last check
// covers a condition that became true just as time ran out.
bool pump_until(const std::function<bool()>& done, int ms = 5000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

// The condition never holds, so the full time passes. Tests use this to give an unwanted effect
// the chance to show itself.
void pump(int ms) {
  pump_until([] { return false; }, ms);
}

// The stand-in service; its call log is one line per call or signal.
class MockService {
 public:
  // The Qt application must exist before this runs, since both the process and the wait rely on
  // it. The tests therefore declare Fixture first.
  MockService() {
    log_ = fs::temp_directory_path() / ("tolva-notify-mock-" + std::to_string(::getpid()) + ".log");
    // A log left by an earlier process with the same id would otherwise count as calls.
    fs::remove(log_);
    proc_.start("/usr/bin/python3",
                {"-m", "dbusmock", "--template", "notification_daemon", "-l", QString::fromStdString(log_.string())});
    // A started process is not yet a usable service: it is ready once its name is registered on
    // the bus. Tests must check ok() before they go on.
    ok_ = pump_until(
        [] {
          return QDBusConnection::sessionBus()
              .interface()
              ->isServiceRegistered("org.freedesktop.Notifications")
              .value();
        },
        10000);
  }
  // Waiting up to 3 seconds lets the service leave the bus before another test looks for it, and
  // the log is removed only after its writer has been told to stop.
  ~MockService() {
    proc_.terminate();
    proc_.waitForFinished(3000);
    fs::remove(log_);
  }
  bool ok() const { return ok_; }
  // Reads the log afresh on each call, so it can be polled. The lines come back whole, with the
  // timestamp in front, and a log that does not exist yet gives an empty list.
  std::vector<std::string> calls(const std::string& method) const {
    std::ifstream in(log_);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) {
      // The method name starts after the first space. Comparing it together with the space that
      // follows keeps "Notify" from matching a longer name with the same start.
      auto sp = line.find(' ');
      if (sp != std::string::npos && line.compare(sp + 1, method.size() + 1, method + " ") == 0) out.push_back(line);
    }
    return out;
  }
  // The service reports a click on notification `id`.
  void click(std::uint32_t id) {
    auto m = QDBusMessage::createMethodCall("org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                            "org.freedesktop.DBus.Mock", "EmitSignal");
    // The signature "us" asks for an unsigned integer and a string, so the id has to travel as
    // uint.
    m << QString("org.freedesktop.Notifications") << QString("ActionInvoked") << QString("us")
      << QVariantList{QVariant::fromValue(uint(id)), QString("default")};
    // This returns when the service has accepted the request. The signal itself arrives later, so
    // callers pump events afterwards.
    auto reply = QDBusConnection::sessionBus().call(m);
    EXPECT_NE(reply.type(), QDBusMessage::ErrorMessage) << reply.errorMessage().toStdString();
  }

 private:
  QProcess proc_;
  fs::path log_;
  bool ok_ = false;
};

struct Fixture {
  Fixture() {
    // Comes first because everything after it, including a MockService declared later in the test,
    // may need the application object.
    qt();
    log = LogCapture::install();
    app.context_.identifier = "app.tolva.client";
    app.context_.product_name = "Tolva";
    app.paths_.cache_dir = fs::temp_directory_path() / ("tolva-notify-cache-" + std::to_string(::getpid()));
    launch = std::make_shared<app_lib::shell::launch::LaunchUrl>();
    // The test and the application share this object, so a launch URL stored by the click handler
    // can be read through the fixture.
    app.state().manage(launch);
  }
  ~Fixture() { fs::remove_all(app.paths_.cache_dir); }

  // Sends a command through the same dispatcher the page's calls use and requires a successful
  // answer by the time the dispatcher returns. What goes over the bus may still be pending then,
  // so tests wait for it separately.
  framework::Json run(const std::string& command, const std::string& json_text) {
    auto resolver = std::make_shared<framework::testing::RecordingResolver>();
    framework::Invoke inv;
    inv.command = command;
    inv.body.json_text = json_text;
    inv.body.json = framework::Json::parse(json_text);
    inv.resolver = resolver;
    inv.app = &app;
    EXPECT_TRUE(app_lib::commands::commands(inv));
    EXPECT_TRUE(resolver->answered && resolver->ok) << resolver->error;
    return resolver->json;
  }

  FakeApp app;
  std::shared_ptr<LogCapture> log;
  std::shared_ptr<app_lib::shell::launch::LaunchUrl> launch;
};

TEST(NotifyDbus, PostAndClickRoundTrip) {
  Fixture f;
  MockService mock;
  ASSERT_TRUE(mock.ok());
  app_lib::notify::macos::connect_center(f.app);
  ASSERT_NE(app_lib::notify::macos::DELEGATE, nullptr);

  // The count is the largest unsigned 32-bit value, which must be accepted like any other.
  EXPECT_TRUE(
      f.run(
           "show_notification",
           R"({"title":"Ana","body":"hi","context":"a b&c","iconData":"data:image/gif;base64,R0lGODlhAQABAAAAACw=","iconKey":"u:1","suppressPopup":true,"count":4294967295})")
          .is_null());
  ASSERT_TRUE(pump_until([&] { return !mock.calls("Notify").empty(); }));
  const std::string line = mock.calls("Notify")[0];
  // The 0 is the id to replace, meaning a new notification. The action key "default" is the one
  // the service reports when the notification itself is clicked.
  EXPECT_NE(line.find(R"(Notify "Tolva" 0 "" "Ana" "hi" ["default", "Open"] {)"), std::string::npos) << line;
  // A suppressed popup is sent with low urgency, 0; the next test expects 1 when the popup is
  // allowed.
  EXPECT_NE(line.find(R"("urgency": 0)"), std::string::npos) << line;
  const std::string name = app_lib::notify::commands::avatar_file_name(std::string("u:1"), "image/gif");
  // The closing quote pins the avatar's file name to the end of a quoted value, so a longer name
  // would not match.
  EXPECT_NE(line.find(name + "\""), std::string::npos) << line;

  // Before the page takes its launch URL the click becomes it, and the window comes forward.
  mock.click(1);
  ASSERT_TRUE(pump_until([&] {
    // The handler writes the URL under the same mutex, so the check has to hold it as well.
    std::lock_guard lock(f.launch->mu);
    return f.launch->url.has_value();
  }));
  EXPECT_EQ(*f.launch->url, "tolva://notification?context=a%20b%26c");
  EXPECT_EQ(f.app.main_window->calls(), (std::vector<std::string>{"unminimize", "show", "set_focus"}));
  // The URL is delivered one way only: stored for the page to fetch, and not sent as an event too.
  EXPECT_TRUE(f.app.emitted().empty());

  // Afterwards it is an event. Forged signals from another connection, and
  // clicks on ids we never posted, do nothing.
  (void)app_lib::shell::launch::take_launch_url(*f.launch);
  // A connection of its own has a different unique name on the bus, so its signals do not come
  // from the service.
  QDBusConnection forger = QDBusConnection::connectToBus(QDBusConnection::SessionBus, "forger");
  ASSERT_TRUE(forger.isConnected());
  auto forged =
      QDBusMessage::createSignal("/org/freedesktop/Notifications", "org.freedesktop.Notifications", "ActionInvoked");
  // The id and action are those of a real notification, which leaves the sender as the only
  // difference from a genuine click.
  forged << uint(1) << QString("default");
  ASSERT_TRUE(forger.send(forged));
  mock.click(7);
  pump(500);
  EXPECT_TRUE(f.app.emitted().empty());
  // The same click from the real service must still work. It shows that the silence before was a
  // choice and not a lost connection.
  mock.click(1);
  ASSERT_TRUE(pump_until([&] { return !f.app.emitted().empty(); }));
  EXPECT_EQ(f.app.emitted()[0].event, "deep-link-url");
  EXPECT_EQ(f.app.emitted()[0].payload, framework::Json("tolva://notification?context=a%20b%26c"));
  QDBusConnection::disconnectFromBus("forger");
}

TEST(NotifyDbus, TagsReplaceAndClearEvenBeforeTheServiceAnswers) {
  Fixture f;
  MockService mock;
  ASSERT_TRUE(mock.ok());
  // The second post comes before the service has answered the first: it
  // still replaces it rather than adding a second notification.
  f.run("show_notification", R"({"title":"a","body":"1","tag":"dm:42","suppressPopup":false,"count":0})");
  f.run("show_notification", R"({"title":"a","body":"2","tag":"dm:42","suppressPopup":false,"count":0})");
  ASSERT_TRUE(pump_until([&] { return mock.calls("Notify").size() == 2; }));
  // The replaced id is 1, which the service hands out only in its answer to the first post. The
  // second call must therefore wait for that answer before it is sent.
  EXPECT_NE(mock.calls("Notify")[1].find(R"(Notify "Tolva" 1 "" "a" "2")"), std::string::npos);
  EXPECT_NE(mock.calls("Notify")[1].find(R"("urgency": 1)"), std::string::npos);

  // Posted and cleared in one go: the close follows the service's answer.
  f.run("show_notification", R"({"title":"b","body":"x","tag":"t2","suppressPopup":false,"count":0})");
  f.run("clear_notification", R"({"tag":"t2"})");
  ASSERT_TRUE(pump_until([&] { return mock.calls("CloseNotification").size() == 1; }));
  // Drops the timestamp. The id is 2 because both posts tagged "dm:42" share id 1.
  EXPECT_EQ(mock.calls("CloseNotification")[0].substr(mock.calls("CloseNotification")[0].find(' ') + 1),
            "CloseNotification 2");
  f.run("clear_notification", R"({"tag":"dm:42"})");
  ASSERT_TRUE(pump_until([&] { return mock.calls("CloseNotification").size() == 2; }));
  // The tag was forgotten with the first clear, so a repeat sends nothing and the count stays at
  // 2.
  f.run("clear_notification", R"({"tag":"dm:42"})");
  pump(300);
  EXPECT_EQ(mock.calls("CloseNotification").size(), 2u);
}

// The command still succeeds with no service on the bus; the failure shows up only in the log,
// once the bus has answered.
TEST(NotifyDbus, WithoutAServiceThePostFailureIsLogged) {
  Fixture f;
  app_lib::notify::macos::connect_center(f.app);
  EXPECT_TRUE(f.run("show_notification", R"({"title":"a","body":"b","suppressPopup":false,"count":1})").is_null());
  ASSERT_TRUE(pump_until([&] {
    for (const auto& r : f.log->records())
      if (r.level == Level::Warn && r.message.rfind("Notifications: post failed: ", 0) == 0) return true;
    return false;
  }));
  // Looked for without pumping again, so this record must be written no later than the warning.
  bool declined = false;
  for (const auto& r : f.log->records())
    declined |= r.level == Level::Info && r.target == "app_lib::notify::macos" &&
                r.message.rfind("Notifications: macOS authorization not granted \u2014 ", 0) == 0;
  EXPECT_TRUE(declined);
  // The counter is shared by the whole process and not reset here, so the exact value needs a
  // process in which no other untagged notification was posted.
  EXPECT_EQ(app_lib::notify::commands::UNTAGGED_SEQ.load(), 1u);
}

TEST(NotifyDbus, WithoutAnIdentifierNothingIsPosted) {
  Fixture f;
  MockService mock;
  ASSERT_TRUE(mock.ok());
  // Must be cleared before connect_center, which decides from it whether to create the delegate.
  f.app.context_.identifier.clear();
  app_lib::notify::macos::connect_center(f.app);
  EXPECT_EQ(app_lib::notify::macos::DELEGATE, nullptr);
  // Both commands still have to answer with success, even though they do nothing.
  f.run("show_notification", R"({"title":"a","body":"b","suppressPopup":false,"count":1})");
  f.run("clear_notification", R"({"tag":"x"})");
  pump(300);
  EXPECT_TRUE(mock.calls("Notify").empty());
  // Not even a number was used up: the post stops before a request identifier is made.
  EXPECT_EQ(app_lib::notify::commands::UNTAGGED_SEQ.load(), 0u);
  EXPECT_TRUE(
      f.log->contains(Level::Debug, "app_lib::notify::macos",
                      "Notifications: no bundle identifier (unbundled dev build) \u2014 macOS notifications are off"));
}

}  // namespace
