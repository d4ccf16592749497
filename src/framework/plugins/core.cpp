// The framework's core modules as the page reaches them: window, web view,
// app and event commands ("plugin:window|minimize" and so on). Which of them
// the page may call is decided by the permission list before they run here.
#include <filesystem>

#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

#include "framework/plugins/plugins.hpp"
#include "framework/updater.hpp"

namespace framework::plugins {

namespace {

// A string "label" in the arguments names the window to act on. The calling window is the fallback
// only when the label is absent or not a string; a label that finds nothing is not replaced by the
// caller, so handle() can refuse it instead of acting on the wrong window.
std::shared_ptr<WindowHandle> target_window(Invoke& inv) {
  const auto& j = inv.body.json;
  if (j.is_object() && j.contains("label") && j["label"].is_string())
    return inv.app->window(j["label"].get<std::string>());
  return inv.window;
}

// Every branch answers the resolver and returns true through the comma operator; false means the
// command is unknown here and the resolver is untouched. The window is looked up before the
// command is compared, so even an unknown command with a bad label is answered with "window not
// found".
class CoreWindow final : public Plugin {
 public:
  std::string_view name() const override { return "window"; }
  bool handle(const std::string& c, Invoke& inv, const PermissionGrant&) override {
    auto w = target_window(inv);
    auto& r = *inv.resolver;
    if (!w) return r.reject("window not found"), true;
    if (c == "minimize") return w->minimize(), r.resolve(nullptr), true;
    if (c == "maximize") return w->maximize(), r.resolve(nullptr), true;
    if (c == "unmaximize") return w->unmaximize(), r.resolve(nullptr), true;
    if (c == "internal_toggle_maximize") {
      if (w->is_maximized())
        w->unmaximize();
      else
        w->maximize();
      return r.resolve(nullptr), true;
    }
    if (c == "close") return w->close(), r.resolve(nullptr), true;
    if (c == "set_focus") return w->set_focus(), r.resolve(nullptr), true;
    if (c == "start_dragging") return w->start_dragging(), r.resolve(nullptr), true;
    if (c == "is_fullscreen") return r.resolve(w->is_fullscreen()), true;
    // The value must be a JSON boolean: 1 or "true" is refused, not converted.
    if (c == "set_fullscreen") {
      const auto& j = inv.body.json;
      if (!j.is_object() || !j.contains("value") || !j["value"].is_boolean())
        return r.reject("invalid args `value` for command `set_fullscreen`: expected a boolean"), true;
      return w->set_fullscreen(j["value"].get<bool>()), r.resolve(nullptr), true;
    }
    // Both commands share one path and differ in the pair of keys they read: width and height, or
    // x and y.
    if (c == "set_size" || c == "set_position") {
      const bool size = c == "set_size";
      const char* a = size ? "width" : "x";
      const char* b = size ? "height" : "y";
      const auto& j = inv.body.json;
      // `j` is const, so operator[] cannot insert a missing key and must not be asked for one;
      // contains() therefore comes first here and in the test below.
      const Json* v = j.is_object() && j.contains("value") ? &j["value"] : nullptr;
      if (!v || !v->is_object() || !v->contains(a) || !v->contains(b) || !(*v)[a].is_number_integer() ||
          !(*v)[b].is_number_integer())
        return r.reject("invalid args `value` for command `" + c + "`: expected {" + a + ", " + b +
                        "} in whole pixels"),
               true;
      // Starting from the present geometry changes only the requested pair: a set_size of 800 by
      // 600 keeps x and y, a set_position keeps the size.
      auto g = w->geometry();
      const int first = (*v)[a].get<int>(), second = (*v)[b].get<int>();
      // Sizes run from 1 to 32768 inclusive, so 0 and 32769 are refused. Positions skip this test
      // because a window may stand at negative coordinates, for instance on a screen left of the
      // primary one.
      if (size && (first < 1 || second < 1 || first > 32768 || second > 32768))
        return r.reject("invalid args `value` for command `set_size`: out of range"), true;
      if (size)
        g.width = first, g.height = second;
      else
        g.x = first, g.y = second;
      // geometry() also carries the maximized flag; left set, it would go back to set_geometry()
      // together with the new size or position.
      g.maximized = false;
      return w->set_geometry(g), r.resolve(nullptr), true;
    }
    if (c == "is_maximized") return r.resolve(w->is_maximized()), true;
    if (c == "is_minimized") return r.resolve(w->is_minimized()), true;
    if (c == "is_visible") return r.resolve(w->is_visible()), true;
    if (c == "scale_factor") return r.resolve(w->scale_factor()), true;
    // Both names are answered from the same geometry(), as are the two position commands below.
    if (c == "inner_size" || c == "outer_size") {
      auto g = w->geometry();
      return r.resolve(Json{{"width", g.width}, {"height", g.height}}), true;
    }
    if (c == "inner_position" || c == "outer_position") {
      auto g = w->geometry();
      return r.resolve(Json{{"x", g.x}, {"y", g.y}}), true;
    }
    // native() is taken to be the QWidget of the window; when it is null the title is an empty
    // string, not an error.
    if (c == "title") {
      auto* widget = static_cast<QWidget*>(w->native());
      return r.resolve(widget ? widget->windowTitle().toStdString() : std::string()), true;
    }
    // The candidates are the configured labels, and only those whose window exists at this moment
    // are listed, in configuration order.
    if (c == "get_all_windows") {
      Json labels = Json::array();
      for (const auto& cfg : inv.app->context().windows)
        if (inv.app->window(cfg.label)) labels.push_back(cfg.label);
      return r.resolve(labels), true;
    }
    // These answers come from the window's configuration, not its live state, except for
    // is_focused. A window whose label is not in the configuration gets false for each of them,
    // is_enabled included.
    if (c == "is_resizable" || c == "is_maximizable" || c == "is_minimizable" || c == "is_closable" ||
        c == "is_decorated" || c == "is_enabled" || c == "is_focused") {
      for (const auto& cfg : inv.app->context().windows) {
        if (cfg.label != w->label()) continue;
        // is_enabled and is_focused both fall through to true; the focus answer is then replaced
        // by the widget's real state.
        bool v = c == "is_resizable"     ? cfg.resizable
                 : c == "is_maximizable" ? cfg.maximizable
                 : c == "is_minimizable" ? cfg.minimizable
                 : c == "is_closable"    ? cfg.closable
                 : c == "is_decorated"   ? cfg.decorations
                                         : true;
        if (c == "is_focused") {
          auto* widget = static_cast<QWidget*>(w->native());
          v = widget && widget->isActiveWindow();
        }
        return r.resolve(v), true;
      }
      return r.resolve(false), true;
    }
    return false;
  }
};

class CoreWebview final : public Plugin {
 public:
  std::string_view name() const override { return "webview"; }
  bool handle(const std::string& c, Invoke& inv, const PermissionGrant&) override {
    // Zoom applies to the calling window; unlike the window commands, a "label" is not looked at.
    if (c != "set_webview_zoom") return false;
    const auto& j = inv.body.json;
    if (!j.is_object() || !j.contains("value") || !j["value"].is_number())
      return inv.resolver->reject(
                 "invalid args `value` for command `set_webview_zoom`: command set_webview_zoom missing required key "
                 "value"),
             true;
    double v = j["value"].get<double>();
    // Accepts factors above 0 up to and including 5. Written as a negated range so that a NaN, for
    // which each comparison is false, is refused too.
    if (!(v > 0 && v <= 5)) return inv.resolver->reject("zoom factor out of range"), true;
    if (inv.window) inv.window->set_zoom(v);
    inv.resolver->resolve(nullptr);
    return true;
  }
};

class CoreApp final : public Plugin {
 public:
  std::string_view name() const override { return "app"; }
  bool handle(const std::string& c, Invoke& inv, const PermissionGrant&) override {
    // The answers are read from the application's context and need no window.
    const auto& ctx = inv.app->context();
    if (c == "version") return inv.resolver->resolve(ctx.package.version), true;
    if (c == "name") return inv.resolver->resolve(ctx.package.name), true;
    if (c == "identifier") return inv.resolver->resolve(ctx.identifier), true;
    // qVersion() is the version of the Qt library loaded at run time, which can differ from the
    // one compiled against.
    if (c == "framework_version") return inv.resolver->resolve(std::string(qVersion())), true;
    if (c == "supports_multiple_windows") return inv.resolver->resolve(false), true;
    // "folder" for a program installed by scripts/install, none for a build run from the tree.
    if (c == "bundle_type")
      return inv.resolver->resolve(updater::install_root(inv.app->paths().executable) ? Json("folder") : Json(nullptr)),
             true;
    return false;
  }
};

// Events from the page to the page: listening itself happens in the page's
// bridge, so only emitting needs the native side.
class CoreEvent final : public Plugin {
 public:
  std::string_view name() const override { return "event"; }
  // emit and emit_to take the same path: only "event" and "payload" are read.
  bool handle(const std::string& c, Invoke& inv, const PermissionGrant&) override {
    if (c != "emit" && c != "emit_to") return false;
    const auto& j = inv.body.json;
    if (!j.is_object() || !j.contains("event") || !j["event"].is_string())
      return inv.resolver->reject("invalid args `event` for command `" + c + "`: command " + c +
                                  " missing required key event"),
             true;
    // A missing payload is sent as null. An error from emit() becomes the rejection text.
    auto r = inv.app->emit(j["event"].get<std::string>(), j.value("payload", Json()));
    if (r)
      inv.resolver->resolve(nullptr);
    else
      inv.resolver->reject(r.error());
    return true;
  }
};

// Path helpers for the page, and the folders it may name.
class CorePath final : public Plugin {
 public:
  std::string_view name() const override { return "path"; }
  bool handle(const std::string& c, Invoke& inv, const PermissionGrant&) override {
    namespace fs = std::filesystem;
    const auto& j = inv.body.json;
    // Gives an empty string for a missing key or a value of another type, so the helpers below
    // answer for an empty path instead of rejecting: basename without a path resolves to "".
    auto str = [&](const char* k) {
      return j.is_object() && j.contains(k) && j[k].is_string() ? j[k].get<std::string>() : std::string();
    };
    auto& r = *inv.resolver;
    if (c == "resolve_directory") {
      const auto paths = inv.app->paths();
      const std::string dir = str("directory");
      // An unknown name ends as an empty path, which the next test turns into a rejection; a known
      // folder whose path is empty is refused the same way.
      fs::path base = dir == "Download"    ? paths.download_dir
                      : dir == "AppConfig" ? paths.config_dir
                      : dir == "AppData"   ? paths.data_dir
                      : dir == "AppLog"    ? paths.log_dir
                      : dir == "AppCache"  ? paths.cache_dir
                      : dir == "Temp"      ? fs::temp_directory_path()
                                           : fs::path();
      if (base.empty()) return r.reject("unknown directory " + dir), true;
      const std::string rel = str("path");
      // The result is text only and nothing is opened. With base /home/u/Downloads, "a/../b.txt"
      // gives /home/u/Downloads/b.txt, while an absolute "path" replaces the base, as operator/
      // does.
      return r.resolve((rel.empty() ? base : base / rel).lexically_normal().string()), true;
    }
    const fs::path p(str("path"));
    // A trailing slash leaves no file name: "a/b" gives "b", "a/b/" gives "".
    if (c == "basename") return r.resolve(p.filename().string()), true;
    if (c == "dirname") return r.resolve(p.parent_path().string()), true;
    if (c == "extname") {
      auto e = p.extension().string();
      // extension() keeps its dot, which is cut off here: "a.tar.gz" gives "gz". The empty case is
      // kept apart because substr(1) on an empty string throws.
      return r.resolve(e.empty() ? e : e.substr(1)), true;
    }
    if (c == "is_absolute") return r.resolve(p.is_absolute()), true;
    // Works on the text alone: "." and ".." are folded without looking at the disk, so symbolic
    // links are not followed.
    if (c == "normalize") return r.resolve(p.lexically_normal().string()), true;
    if (c == "join" || c == "resolve") {
      fs::path out;
      // Parts that are not strings are skipped, and an absolute part discards what came before it:
      // "a", "/b", "c" give "/b/c".
      if (j.is_object() && j.contains("paths") && j["paths"].is_array())
        for (const auto& part : j["paths"])
          if (part.is_string()) out /= part.get<std::string>();
      // Only resolve anchors a relative result at the process's working directory; join leaves it
      // relative.
      if (c == "resolve" && !out.is_absolute()) out = fs::current_path() / out;
      return r.resolve(out.lexically_normal().string()), true;
    }
    return false;
  }
};

}  // namespace

// A module is reachable only if it is added here. The caller owns the returned instances, which
// hold no state of their own.
std::vector<std::unique_ptr<Plugin>> core_modules() {
  std::vector<std::unique_ptr<Plugin>> out;
  out.push_back(std::make_unique<CoreWindow>());
  out.push_back(std::make_unique<CoreWebview>());
  out.push_back(std::make_unique<CoreApp>());
  out.push_back(std::make_unique<CoreEvent>());
  out.push_back(std::make_unique<CorePath>());
  return out;
}

}  // namespace framework::plugins
