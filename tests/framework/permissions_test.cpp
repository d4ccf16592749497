/*
 * Checks the permission rules by calling them directly, with no window or server behind them. Each
 * test fills a PermissionGrant by hand and asks one function about it: whether a window may run a
 * command, whether a URL or link scheme is allowed, or which file a path really names. The path
 * test is the only one that touches the disk: it builds a small tree under the temp folder,
 * compares the canonical paths it gets back, and removes the tree at the end.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <unistd.h>

#include "framework/permissions.hpp"

namespace fs = std::filesystem;

namespace {

framework::Context context_with(std::string key, framework::PermissionGrant g) {
  framework::Context c;
  c.permissions.emplace(std::move(key), std::move(g));
  return c;
}

TEST(Permissions, OnlyListedCommandsOfTheCallingWindowPass) {
  framework::PermissionGrant g;
  g.windows = {"main"};
  auto c = context_with("plugin:window|minimize", g);
  EXPECT_TRUE(framework::check_permission(c, "main", "plugin:window|minimize"));
  EXPECT_FALSE(framework::check_permission(c, "other", "plugin:window|minimize"));
  // The key "plugin:global-shortcut|register" has no entry in the context, so this fails even for
  // the window listed in the grant. The refusal spells the command as "global-shortcut.register".
  auto refused = framework::check_permission(c, "main", "plugin:global-shortcut|register");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("global-shortcut.register not allowed"), std::string::npos);
}

TEST(Permissions, UrlScopes) {
  framework::PermissionGrant g;
  g.allow_urls = {"https://**", "http://**", "x-apple.systempreferences:*"};
  struct {
    const char* url;
    bool ok;
  } cases[] = {
      {"https://example.com/a/b?c=d", true},
      {"http://example.com", true},
      {"x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture", true},
      {"mailto:a@b.c", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"HTTPS://example.com", false},
      {"x-apple.systempreferences:a/b", false},  // "*" stays within one segment
  };
  for (const auto& c : cases) EXPECT_EQ(framework::url_in_scope(g, c.url), c.ok) << c.url;
}

TEST(Permissions, OneListOfLinkSchemes) {
  for (const char* s : {"http", "https", "mailto", "tel"}) EXPECT_TRUE(framework::link_scheme_allowed(s)) << s;
  for (const char* s : {"file", "javascript", "data", "blob", "ftp", "tolva", "HTTP", ""})
    EXPECT_FALSE(framework::link_scheme_allowed(s)) << s;
}

TEST(Permissions, PathScopeComparesCanonicalComponents) {
  // The process id keeps parallel test runs apart. Ids get reused, so leftovers of an earlier run
  // are removed first.
  auto root = fs::temp_directory_path() / ("tolva-perm-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "Downloads" / "sub");
  fs::create_directories(root / "Downloads2");
  fs::create_directories(root / "outside");
  std::ofstream(root / "Downloads" / "file.txt") << "x";
  // By its text, Downloads/link/secret lies inside the folder. Only resolving the link shows that
  // it ends in outside.
  fs::create_directory_symlink(root / "outside", root / "Downloads" / "link");
  framework::Paths paths;
  paths.download_dir = root / "Downloads";
  framework::PermissionGrant g;
  g.allow_paths = {"$DOWNLOAD"};
  const auto down = (root / "Downloads").string();
  struct {
    std::string p;
    // Empty means refused. A file that does not exist yet can still be in scope, as not-yet.txt
    // shows, so saving a new download works.
    std::optional<fs::path> opened;  // the canonical path that is opened
  } cases[] = {
      {down + "/file.txt", root / "Downloads" / "file.txt"},
      {down + "/sub/./../file.txt", root / "Downloads" / "file.txt"},
      {down + "/sub", root / "Downloads" / "sub"},
      {down, root / "Downloads"},
      {down + "/not-yet.txt", root / "Downloads" / "not-yet.txt"},
      {(root / "Downloads2" / "x").string(), std::nullopt},  // a string prefix is not inside
      {down + "/../outside", std::nullopt},                  // dot-dot leaves the folder
      {down + "/link/secret", std::nullopt},                 // a link out of the folder
      {"relative/file.txt", std::nullopt},
      {"", std::nullopt},
      // The system stops reading at the NUL; the opener would not.
      {down + "/file.txt" + std::string(1, '\0') + "/../../../outside", std::nullopt},
      {down + "/file\n.txt", std::nullopt},
      {down + "/file\x1b[2J.txt", std::nullopt},
      {down + "/file\x7f.txt", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = framework::path_in_scope(g, c.p, paths);
    EXPECT_EQ(got, c.opened) << c.p;
  }
  fs::remove_all(root);
}

}  // namespace
