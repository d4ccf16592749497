#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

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

TEST(Permissions, PathScopeComparesCanonicalComponents) {
  auto root = fs::temp_directory_path() / ("tolva-perm-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "Downloads" / "sub");
  fs::create_directories(root / "Downloads2");
  fs::create_directories(root / "outside");
  std::ofstream(root / "Downloads" / "file.txt") << "x";
  fs::create_directory_symlink(root / "outside", root / "Downloads" / "link");
  framework::Paths paths;
  paths.download_dir = root / "Downloads";
  framework::PermissionGrant g;
  g.allow_paths = {"$DOWNLOAD"};
  struct {
    fs::path p;
    bool ok;
  } cases[] = {
      {root / "Downloads" / "file.txt", true},
      {root / "Downloads" / "sub", true},
      {root / "Downloads", true},
      {root / "Downloads2" / "x", false},                     // a string prefix is not inside
      {root / "Downloads" / ".." / "outside", false},         // dot-dot leaves the folder
      {root / "Downloads" / "link" / "secret", false},        // a link out of the folder
      {"relative/file.txt", false},
  };
  for (const auto& c : cases) EXPECT_EQ(framework::path_in_scope(g, c.p, paths), c.ok) << c.p;
  fs::remove_all(root);
}

}  // namespace
