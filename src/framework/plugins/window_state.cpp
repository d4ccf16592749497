#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "framework/local_input.hpp"
#include "framework/plugins/plugins.hpp"

namespace framework::plugins {

namespace {

// Where this application keeps its window geometry, in its managed state.
struct StateFile {
  std::filesystem::path path;
};

class WindowState final : public Plugin {
 public:
  explicit WindowState(WindowStateSettings s) : settings_(std::move(s)) {}
  std::string_view name() const override { return "window-state"; }
  Result<void> setup(AppHandle& app) override {
    app.state().manage(std::make_shared<StateFile>(StateFile{app.paths().config_dir / settings_.file_name}));
    return {};
  }
  void on_window_created(AppHandle& app, WindowHandle& window) override {
    // Restore the saved size, position and maximized state.
    auto file = app.state_of<StateFile>();
    if (!file) return;
    std::ifstream in(file->path);
    if (!in) return;
    std::stringstream ss;
    ss << in.rdbuf();
    // A file that is not what this program writes (damaged, edited by hand)
    // leaves the window at its configured size and position.
    if (auto g = saved_window_geometry(ss.str(), window.label())) window.set_geometry(*g);
  }

 private:
  WindowStateSettings settings_;
};

}  // namespace

Result<void> save_window_state(AppHandle& app) {
  auto file = app.state_of<StateFile>();
  if (!file || file->path.empty()) return make_error("window state is not set up");
  const std::filesystem::path& state_file = file->path;
  Json state = Json::object();
  for (const auto& w : app.context().windows) {
    auto h = app.window(w.label);
    if (!h) continue;
    auto g = h->geometry();
    state[w.label] = {{"x", g.x}, {"y", g.y}, {"width", g.width}, {"height", g.height}, {"maximized", g.maximized}};
  }
  std::error_code ec;
  std::filesystem::create_directories(state_file.parent_path(), ec);
  // Write a temporary file beside the state file, then rename it over.
  auto tmp = state_file;
  tmp += ".tmp-" + std::to_string(::getpid());
  {
    std::ofstream out(tmp, std::ios::trunc);
    if (!out) return make_error("could not write " + tmp.string());
    out << state.dump(2);
    out.flush();
    if (!out) return make_error("could not write " + tmp.string());
  }
  std::filesystem::rename(tmp, state_file, ec);
  if (ec) {
    std::filesystem::remove(tmp, ec);
    return make_error("could not replace " + state_file.string());
  }
  return {};
}

std::unique_ptr<Plugin> window_state(WindowStateSettings settings) {
  return std::make_unique<WindowState>(std::move(settings));
}

}  // namespace framework::plugins
