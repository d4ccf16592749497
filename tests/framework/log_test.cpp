/*
 * Tests logging from the pure functions up to the installed plugin. Line format and filter are
 * checked directly. The fixture then sets up the plugin on a fake application with a temporary log
 * folder, sends records through the global log functions, and reads back the file and the emitted
 * page events. The last tests cover the file's size limit and a folder that can't be created.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <unistd.h>

#include "framework/log.hpp"
#include "framework/plugins/plugins.hpp"
#include "framework/testing/fake_app.hpp"

namespace fs = std::filesystem;
using framework::log::Level;
using framework::plugins::LogSettings;

namespace {

// Shared settings: Info in general, Debug for app_lib, nothing from webview. The destinations vary
// by test, and the file name has no extension; on disk it becomes tolva.log.
LogSettings app_settings(std::vector<LogSettings::Destination> dest) {
  LogSettings s;
  s.level = Level::Info;
  s.targets = {{"app_lib", Level::Debug}};
  s.silenced = {"webview"};
  s.destinations = std::move(dest);
  s.file_name = "tolva";
  return s;
}

// Returns the whole file, or an empty string if it can't be opened.
std::string read(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(Log, LineFormat) {
  // 2025-03-01 09:05:07 UTC
  EXPECT_EQ(
      framework::plugins::format_log_line(1740819907, "app_lib::shell::quit", Level::Info, "[Exit] shutting down"),
      "[2025-03-01][09:05:07][app_lib::shell::quit][INFO] [Exit] shutting down");
  EXPECT_EQ(framework::plugins::format_log_line(0, "x", Level::Warn, "w"), "[1970-01-01][00:00:00][x][WARN] w");
  // A message cannot start a second record.
  EXPECT_EQ(framework::plugins::format_log_line(0, "t", Level::Error, "a\n[1970-01-01][00:00:00][t][INFO] b\r"),
            "[1970-01-01][00:00:00][t][ERROR] a\\n[1970-01-01][00:00:00][t][INFO] b\\r");
}

TEST(Log, FilterByTarget) {
  // A target rule covers the name itself and its children after "::", so app_library does not
  // inherit the Debug level of app_lib. It can lower the threshold for its own targets, as Debug
  // passes for app_lib but not for hyper. Silencing beats severity and also covers children: even
  // an Error from webview::runtime is dropped.
  auto s = app_settings({});
  struct {
    Level level;
    const char* target;
    bool pass;
  } cases[] = {
      {Level::Debug, "app_lib::capture::macos", true},
      {Level::Debug, "app_lib", true},
      {Level::Debug, "app_library", false},
      {Level::Debug, "hyper::client", false},
      {Level::Info, "hyper::client", true},
      {Level::Trace, "app_lib", false},
      {Level::Error, "webview", false},
      {Level::Error, "webview::runtime", false},
  };
  for (const auto& c : cases) EXPECT_EQ(framework::plugins::log_filter(s, c.level, c.target), c.pass) << c.target;
}

// Gives each test an empty place for logs and a fake application pointing there. The logs folder
// itself is not created, so tests that need something in it make it first.
class LogPluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("tolva-log-" + std::to_string(::getpid()));
    // Tests in one process share this path, so leftovers are cleared before each.
    fs::remove_all(dir);
    app.paths_.log_dir = dir / "logs";
  }
  void TearDown() override {
    // The log functions are process-wide. Uninstalling comes first, so that no record is sent to
    // this test's logger once its folder and application are gone.
    framework::log::install(nullptr);
    fs::remove_all(dir);
  }
  fs::path dir;
  framework::testing::FakeApp app;
};

TEST_F(LogPluginTest, FileAndPageReceiveAcceptedRecords) {
  auto plugin =
      framework::plugins::logging(app_settings({LogSettings::Destination::LogDir, LogSettings::Destination::Webview}));
  ASSERT_TRUE(plugin->setup(app));
  framework::log::info("app_lib::shell::quit", "[Exit] shutting down");
  // Debug is below the general Info level, so this record must reach neither the file nor the
  // page.
  framework::log::debug("other::lib", "dropped");
  framework::log::error("app_lib", "bad");
  // Read while the plugin is still alive, so records must be in the file without waiting for a
  // shutdown.
  auto text = read(dir / "logs" / "tolva.log");
  EXPECT_NE(text.find("[app_lib::shell::quit][INFO] [Exit] shutting down\n"), std::string::npos);
  EXPECT_EQ(text.find("dropped"), std::string::npos);
  auto emitted = app.emitted();
  ASSERT_EQ(emitted.size(), 2u);
  EXPECT_EQ(emitted[0].event, "log://log");
  // The page receives levels as numbers, 3 for Info and 5 for Error.
  EXPECT_EQ(emitted[0].payload["level"], 3);
  EXPECT_EQ(emitted[1].payload["level"], 5);
  std::string msg = emitted[1].payload["message"];
  // The page gets the formatted line with its timestamp, not the bare message.
  EXPECT_EQ(msg.substr(0, 1), "[");
  EXPECT_NE(msg.find("][app_lib][ERROR] bad"), std::string::npos);
  // Keys in the order message, level.
  EXPECT_EQ(emitted[1].payload.begin().key(), "message");
}

TEST_F(LogPluginTest, FilePastTheLimitStartsAnew) {
  fs::create_directories(dir / "logs");
  const auto file = dir / "logs" / "tolva.log";
  {
    // The inner scope closes the file, so all its bytes are on disk before the plugin looks at it.
    std::ofstream out(file);
    out << std::string(9'999'990, 'x');
  }
  auto plugin = framework::plugins::logging(app_settings({LogSettings::Destination::LogDir}));
  ASSERT_TRUE(plugin->setup(app));
  framework::log::info("app_lib", "0123456789");  // the line is longer than the 10 bytes left
  auto text = read(file);
  // The timestamp has a fixed width, so time 0 gives the right length: 48 characters and a newline
  // make 49 bytes. An exact match means that only the new line is left.
  EXPECT_EQ(text.size(), framework::plugins::format_log_line(0, "app_lib", Level::Info, "0123456789").size() + 1);
  EXPECT_EQ(text.find('x'), std::string::npos);
}

TEST_F(LogPluginTest, FileAtTheLimitIsDeletedAtSetUp) {
  fs::create_directories(dir / "logs");
  const auto file = dir / "logs" / "tolva.log";
  {
    std::ofstream out(file);
    // Exactly 10,000,000 bytes already counts as full at set-up.
    out << std::string(10'000'000, 'x');
  }
  auto plugin = framework::plugins::logging(app_settings({LogSettings::Destination::LogDir}));
  ASSERT_TRUE(plugin->setup(app));
  // file_size throws for a missing file, so this also shows that an empty one has taken its place.
  EXPECT_EQ(fs::file_size(file), 0u);
}

TEST_F(LogPluginTest, UnwritableLogFolderFailsSetUp) {
  fs::create_directories(dir);
  // A regular file occupies the folder's path, so the folder can't be created whatever rights the
  // user has.
  std::ofstream(dir / "logs") << "a file where the folder should be";
  auto plugin = framework::plugins::logging(app_settings({LogSettings::Destination::LogDir}));
  // The failure comes back as a result for the caller to handle, not as an exception.
  auto r = plugin->setup(app);
  EXPECT_FALSE(r);
}

}  // namespace
