/*
 * Checks how the shell finds a launch URL among the command line arguments and how it records
 * crashes. URL scanning runs through a table of argument lists paired with expected results. The
 * crash note test points LOCALAPPDATA at a directory of its own and reads the log back, while the
 * panic tests run in child processes because they install a hook and exit.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <unistd.h>

#include "shell/crash/crash.hpp"
#include "shell/launch/launch.hpp"

namespace fs = std::filesystem;
namespace launch = app_lib::shell::launch;
namespace crash = app_lib::shell::crash;

namespace {

TEST(LaunchUrl, CommandLineScan) {
  // Neither byte can occur in valid UTF-8. The scan steps over such an argument and still finds a
  // later URL, but rejects a URL that contains such a byte.
  const std::string bad_utf8 = "\xff\xfe";
  struct {
    std::vector<std::string> args;
    std::optional<std::string> url;
  } cases[] = {
      {{"/app", "--flag", "tolva://invite/abc"}, "tolva://invite/abc"},
      {{"/app", "tolva://one", "tolva://two"}, "tolva://one"},
      {{"/app", "tolva://"}, "tolva://"},
      {{"/app", "tolva:/x"}, std::nullopt},
      {{"/app", "TOLVA://invite/abc"}, std::nullopt},
      {{"/app", bad_utf8, "tolva://x"}, "tolva://x"},
      {{"/app", "tolva://\xff"}, std::nullopt},
      {{"/app", bad_utf8}, std::nullopt},
      {{"tolva://argv0"}, "tolva://argv0"},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(launch::scan_launch_url(c.args), c.url);
}

std::string read(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(CrashNote, WrittenOnlyWhereLocalAppDataIsSet) {
  const fs::path base = fs::temp_directory_path() / ("tolva-crash-" + std::to_string(::getpid()));
  fs::remove_all(base);
  ::unsetenv("LOCALAPPDATA");
  // With the variable unset the call still reports success, yet creates nothing under base.
  EXPECT_TRUE(crash::write_crash_note("ignored"));
  EXPECT_FALSE(fs::exists(base));

  ::setenv("LOCALAPPDATA", base.c_str(), 1);
  EXPECT_TRUE(crash::write_crash_note("[PANIC] first (at a.cpp:1)"));
  EXPECT_TRUE(crash::write_crash_note("second"));
  const auto text = read(base / "app.tolva.client" / "logs" / "crash.log");
  std::istringstream lines(text);
  std::string l1, l2;
  std::getline(lines, l1);
  std::getline(lines, l2);
  EXPECT_EQ(l1.front(), '[');
  EXPECT_NE(l1.find("] [PANIC] first (at a.cpp:1)"), std::string::npos);
  // For a line starting "[1700000001]" the bracket is found at index 11, so substr(1, 10) yields
  // just the digits.
  auto secs = std::stoll(l1.substr(1, l1.find(']') - 1));
  EXPECT_GT(secs, 1700000000);
  EXPECT_NE(l2.find("] second"), std::string::npos);
  ::unsetenv("LOCALAPPDATA");
  fs::remove_all(base);
}

TEST(CrashNoteDeathTest, PanicHookWritesTheStartupNoticeBeforeStartupIsDone) {
  // Exit code 7 is reached only if guard returns after catching the Panic.
  EXPECT_EXIT(
      {
        crash::install_panic_hook();
        crash::guard([] { throw crash::Panic("formatted 42"); });
        std::exit(7);
      },
      ::testing::ExitedWithCode(7),
      "Tolva hit an internal error before it finished starting\\.\n\nformatted 42\n\nat "
      ".*launch_crash_test\\.cpp:[0-9]+\n");
  // A thrown int must be stopped by guard as well. The anchors make the pattern cover all of
  // stderr, so a notice printed beside "quiet" would fail the match.
  EXPECT_EXIT(
      {
        crash::STARTUP_DONE.store(true);
        crash::guard([] { throw 5; });
        std::fputs("quiet", stderr);
        std::exit(7);
      },
      ::testing::ExitedWithCode(7), "^quiet$");
}

}  // namespace
