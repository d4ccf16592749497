/*
 * Checks the generated configuration from two sides. The first two tests call generate_context and
 * compare the context it returns with fixed values: product, window, plugins, assets, origin and
 * permissions. The last runs the generator itself as a child process on good and damaged copies of
 * the application document, judging it by exit status and error text. A deliberate change to the
 * configuration documents therefore needs a matching change here.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <unistd.h>

#include "config/generated_config.hpp"

namespace fs = std::filesystem;

namespace {

TEST(Config, ProductWindowAndPlugins) {
  const auto c = app_lib::config::generate_context();
  EXPECT_EQ(c.product_name, "Tolva");
  EXPECT_EQ(c.version, "8.17.5");
  EXPECT_EQ(c.package.description, "Native Windows capture + chat client for Tolva");
  EXPECT_EQ(c.package.crate_name, "app");
  // An assertion, not an expectation: the next line indexes the first window, which must exist.
  ASSERT_EQ(c.windows.size(), 1u);
  const auto& w = c.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.title, "Tolva");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.width, 1200);
  EXPECT_EQ(w.height, 800);
  EXPECT_EQ(w.min_width, 800);
  EXPECT_EQ(w.min_height, 560);
  EXPECT_EQ(w.background[0], 20);
  EXPECT_EQ(w.background[1], 13);
  EXPECT_EQ(w.background[2], 25);
  EXPECT_EQ(w.background[3], 255);
  EXPECT_FALSE(w.drag_drop_enabled);
  EXPECT_FALSE(w.devtools);
  EXPECT_TRUE(w.overlay_title_bar);
  EXPECT_EQ(c.plugins["deep-link"]["desktop"]["schemes"], framework::Json::array({"tolva"}));
  const std::string endpoint = c.plugins["updater"]["endpoints"][0];
  // Only the scheme and, below, the path are pinned, so the host can change without touching this
  // test.
  EXPECT_EQ(endpoint.substr(0, 8), "https://");
  // The double-brace placeholders must come through the generator unexpanded, as they are part of
  // the expected text.
  EXPECT_NE(endpoint.find("/api/updates/{{target}}/{{arch}}/{{current_version}}"), std::string::npos);
  // Only the length is compared, so a key of another length fails here while a different key of
  // 152 characters passes.
  EXPECT_EQ(c.plugins["updater"]["pubkey"].get<std::string>().size(), 152u);
  EXPECT_EQ(c.plugins["updater"]["windows"]["installMode"], "quiet");
  ASSERT_NE(c.assets, nullptr);
  EXPECT_TRUE(c.assets->get("/index.html"));
  EXPECT_EQ(c.origin(), "tolva-app://localhost");
}

TEST(Config, PermissionListHoldsExactlyTheGrantedPluginCommands) {
  const auto c = app_lib::config::generate_context();
  // A grant that is added or withdrawn moves its name between this list and the refused one below.
  // The streamed name tells which entry failed.
  for (const char* allowed :
       {"plugin:window|start_dragging", "plugin:window|internal_toggle_maximize", "plugin:webview|set_webview_zoom",
        "plugin:event|listen", "plugin:updater|check", "plugin:process|restart", "plugin:autostart|is_enabled",
        "plugin:dialog|open", "plugin:opener|open_url"})
    EXPECT_TRUE(c.permissions.count(allowed)) << allowed;
  for (const char* refused :
       {"plugin:window|hide", "plugin:window|show", "plugin:window|set_title", "plugin:dialog|message",
        "plugin:dialog|save", "plugin:global-shortcut|register", "plugin:window-state|save_window_state",
        "plugin:log|log", "plugin:deep-link|get_current", "plugin:app|app_hide", "plugin:webview|create_webview"})
    EXPECT_FALSE(c.permissions.count(refused)) << refused;
  // The scopes are compared as vectors, so the order of the patterns counts as well as their text.
  // A missing command makes at() throw, which also fails the test.
  const auto& open_url = c.permissions.at("plugin:opener|open_url");
  EXPECT_EQ(open_url.allow_urls, (std::vector<std::string>{"https://**", "http://**", "x-apple.systempreferences:*"}));
  // The path variable stays symbolic in the generated table; it is not replaced by a real folder.
  EXPECT_EQ(c.permissions.at("plugin:opener|reveal_item_in_dir").allow_paths, std::vector<std::string>{"$DOWNLOAD"});
  EXPECT_EQ(open_url.windows, std::vector<std::string>{"main"});
}

// The generator refuses malformed documents, so they fail the build.
TEST(Config, GeneratorRejectsMalformedDocuments) {
  const fs::path src = fs::path(TOLVA_SOURCE_DIR) / "config";
  // The process id keeps test processes running at the same time out of each other's files.
  const fs::path tmp = fs::temp_directory_path() / ("tolva-gen-" + std::to_string(::getpid()));
  fs::create_directories(tmp);
  // Runs the generator once on the given text with the real permissions file, and returns the exit
  // status with whatever was written to standard error.
  auto run = [&](const std::string& app_json) {
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the generator opens it.
    std::ofstream(tmp / "app.json") << app_json;
    std::string cmd = std::string(GEN_CONFIG) + " " + (tmp / "app.json").string() + " " +
                      (src / "permissions.json").string() + " " + (tmp / "out.cpp").string() + " 2>" +
                      (tmp / "err.txt").string();
    // The status comes from the shell in the platform's encoding, so callers compare it only with
    // zero.
    int rc = std::system(cmd.c_str());
    std::ifstream e(tmp / "err.txt");
    std::stringstream ss;
    ss << e.rdbuf();
    return std::pair{rc, ss.str()};
  };
  std::ifstream good(src / "app.json");
  std::stringstream ss;
  ss << good.rdbuf();
  const std::string text = ss.str();
  // The untouched document must pass first; otherwise the failures below would prove nothing about
  // the damage done to it.
  EXPECT_EQ(run(text).first, 0);

  // Half the text is cut-off JSON, which tests the parser. The misspelled key below leaves the
  // JSON valid and tests the check for required keys.
  auto [rc1, err1] = run(text.substr(0, text.size() / 2));
  EXPECT_NE(rc1, 0);
  EXPECT_NE(err1.find("gen_config"), std::string::npos);

  std::string no_title = text;
  // Seven characters, quotes included, are swapped for seven others, at the first occurrence only.
  // If the key were gone from the document, replace would throw.
  no_title.replace(no_title.find("\"title\""), 7, "\"titel\"");
  auto [rc2, err2] = run(no_title);
  EXPECT_NE(rc2, 0);
  EXPECT_NE(err2.find("missing key \"title\""), std::string::npos);
  // The checks above are expectations, which let the test go on after a failure, so the folder is
  // still removed.
  fs::remove_all(tmp);
}

}  // namespace
