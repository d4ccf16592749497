/*
 * Carries out page commands that reach outside the page: opening links and paths, updating the
 * program, file dialogs, exit and restart, and launch at login. A handler checks its arguments
 * first, then either answers at once or hands the work on: Qt calls go to the main thread, update
 * work to a blocking task. Those tasks capture the resolver by value, because the answer comes
 * after handle() has returned. Returning true means the command was taken, not that it succeeded;
 * false means it is unknown to that plugin. The updater alone keeps state between commands: a
 * check hands out the id that download and install need.
 */
#include "framework/plugins/plugins.hpp"

#include <filesystem>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>

#include <QDesktopServices>
#include <QFileDialog>
#include <QFileInfo>
#include <QPointer>
#include <QUrl>
#include <QWidget>

#include "framework/minisign.hpp"
#include "framework/permissions.hpp"
#include "framework/updater.hpp"

namespace framework::plugins {

namespace {

// Gives nothing for a missing key or a value of another type; an empty string counts as a value
// and is returned.
std::optional<std::string> string_arg(const Invoke& inv, const char* key) {
  const auto& j = inv.body.json;
  if (!j.is_object() || !j.contains(key) || !j[key].is_string()) return std::nullopt;
  return j[key].get<std::string>();
}

// A refused path in an error text, its control bytes escaped.
std::string printable(std::string_view text) {
  std::string out;
  for (char c : text) {
    // Plain char may be signed; without the cast the bytes of UTF-8 letters would be negative,
    // fall below 0x20 and be escaped as well.
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f) {
      char buf[8];
      // A line feed becomes \x0a: four characters and the terminator, well within the buffer.
      std::snprintf(buf, sizeof buf, "\\x%02x", b);
      out += buf;
    } else {
      out += c;
    }
  }
  return out;
}

// ------------------------------------------------------------ opener
class Opener final : public Plugin {
 public:
  std::string_view name() const override { return "opener"; }
  std::string page_script() const override {
    // Links that would open a new window (target "_blank", or a primary click
    // with Ctrl or Shift) go to the system's handler.
    std::string schemes;
    // Builds 'http:', 'https:', 'mailto:', 'tel:'. The colon is needed because the script compares
    // with URL.protocol, which includes it.
    for (auto scheme : kLinkSchemes) schemes += (schemes.empty() ? "'" : ", '") + std::string(scheme) + ":'";
    // The listener runs in the capture phase, before those on the link itself. A scheme outside
    // the list returns before preventDefault(), which leaves the click to the web view. The script
    // decides nothing about permission: its call goes through handle() and the grant's URL
    // patterns like any other.
    return R"JS(
document.addEventListener('click', function (e) {
  if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.altKey) return;
  var a = e.target && e.target.closest ? e.target.closest('a[href]') : null;
  if (!a) return;
  if (!(a.target === '_blank' || e.ctrlKey || e.shiftKey)) return;
  var url;
  try { url = new URL(a.href, location.href); } catch (err) { return; }
  if ([)JS" +
           schemes + R"JS(].indexOf(url.protocol) < 0) return;
  e.preventDefault();
  window.__TOLVA_IPC__.invoke('plugin:opener|open_url', { url: url.href }).catch(function () {});
}, true);
)JS";
  }
  bool handle(const std::string& command, Invoke& inv, const PermissionGrant& grant) override {
    if (command == "open_url") {
      auto url = string_arg(inv, "url");
      if (!url)
        return inv.resolver->reject(
                   "invalid args `url` for command `open_url`: command open_url missing required key url"),
               true;
      // The scope is tested before anything is queued, so a refused URL never reaches the main
      // thread.
      if (!url_in_scope(grant, *url)) return inv.resolver->reject("Not allowed to open url " + *url), true;
      // Copies for the lambda, which must not refer to `inv` or to locals of this call.
      auto resolver = inv.resolver;
      std::string u = *url;
      inv.app->run_on_main_thread([resolver, u] {
        if (QDesktopServices::openUrl(QUrl(QString::fromStdString(u))))
          resolver->resolve(nullptr);
        else
          resolver->reject("Failed to open url " + u);
      });
      return true;
    }
    if (command == "open_path" || command == "reveal_item_in_dir") {
      std::vector<std::string> paths;
      const auto& j = inv.body.json;
      // "path" takes precedence over "paths". Entries of the list that are not strings are
      // dropped, so a list holding only numbers ends in the missing-key rejection below.
      if (auto p = string_arg(inv, "path"))
        paths.push_back(*p);
      else if (j.is_object() && j.contains("paths") && j["paths"].is_array())
        for (auto& p : j["paths"])
          if (p.is_string()) paths.push_back(p.get<std::string>());
      if (paths.empty())
        return inv.resolver->reject("invalid args `path` for command `" + command + "`: command " + command +
                                    " missing required key path"),
               true;
      // What is opened is the canonical path that was checked, never the text as given.
      std::vector<std::filesystem::path> targets;
      // All paths are checked before the first is opened: one path outside the scope refuses the
      // whole call, and nothing is opened halfway.
      for (const auto& p : paths) {
        auto target = path_in_scope(grant, p, inv.app->paths());
        if (!target) return inv.resolver->reject("Not allowed to open path " + printable(p)), true;
        targets.push_back(std::move(*target));
      }
      auto resolver = inv.resolver;
      bool reveal = command == "reveal_item_in_dir";
      inv.app->run_on_main_thread([resolver, targets, reveal] {
        bool ok = true;
        for (const auto& t : targets) {
          // Revealing opens the folder that holds the item: for /home/u/a.txt that is /home/u.
          QString target = QString::fromStdString((reveal ? t.parent_path() : t).string());
          // openUrl() stands left of && on purpose: with `ok` first, one failure would keep the
          // remaining targets from being tried.
          ok = QDesktopServices::openUrl(QUrl::fromLocalFile(target)) && ok;
        }
        if (ok)
          resolver->resolve(nullptr);
        else
          resolver->reject("Failed to open path");
      });
      return true;
    }
    return false;
  }
};

// ------------------------------------------------------------ deep link
// The scheme is registered with the desktop through the application's
// .desktop entry (x-scheme-handler); URLs arrive as launch arguments.
class DeepLink final : public Plugin {
 public:
  std::string_view name() const override { return "deep-link"; }
};

// ------------------------------------------------------------ updater
// check -> {rid, version, currentVersion, date, body} or null; download and
// download_and_install report "Started" {contentLength}, "Progress"
// {chunkLength} and "Finished" on the page's channel `onEvent`; install takes
// the verified package of a finished download.
class Updater final : public Plugin {
 public:
  std::string_view name() const override { return "updater"; }
  // Without an "updater" section the plugin starts with default settings and reports no error.
  // With one, a malformed section or public key fails the setup, so the mistake shows at start and
  // not at the first update.
  Result<void> setup(AppHandle& app) override {
    const auto& settings = app.context().plugins;
    if (!settings.contains("updater")) return {};
    auto s = updater::settings_from(settings);
    if (!s) return make_error(s.error());
    // The parsed key is not kept; only the settings, with the key as text, are stored.
    if (auto key = minisign::parse_public_key_setting(s->pubkey); !key) return make_error("updater: " + key.error());
    state_->settings = *s;
    return {};
  }
  void on_ready(AppHandle& app) override {
    // The version `current` leads to has started: the versions before the
    // previous one are no longer needed.
    const auto exe = app.paths().executable;
    auto root = updater::install_root(exe);
    // Not an installed program, so there are no version folders to tidy.
    if (!root) return;
    // `running` is the name of the folder holding the executable: "1.2.0" for /x/1.2.0/app. The
    // removal works on the disk and therefore runs as a blocking task; its failure is only logged
    // and does not stop the program.
    app.spawn_blocking([root = *root, running = exe.parent_path().filename().string()] {
      auto removed = updater::remove_old_versions(root, running);
      if (!removed) return log::warn("framework::updater", "old versions stay: " + removed.error());
      for (const auto& v : *removed) log::info("framework::updater", "removed the old version " + v);
    });
  }
  bool handle(const std::string& command, Invoke& inv, const PermissionGrant&) override {
    if (command != "check" && command != "download" && command != "install" && command != "download_and_install")
      return false;
    auto resolver = inv.resolver;
    // The tasks share ownership of the state, so it lives on for them even if the plugin is
    // destroyed first.
    auto state = state_;
    AppHandle* app = inv.app;
    const Json body = inv.body.json;
    if (command == "check") {
      // Outside an install folder (a build tree) there is nothing an update
      // could replace: no update, and no request leaves the machine.
      if (!updater::install_root(app->paths().executable)) return resolver->resolve(nullptr), true;
      std::string current = app->context().version;
      app->spawn_blocking([state, resolver, current] {
        // The check runs without the lock, which is taken only to record a result; a slow server
        // does not hold up other commands.
        auto found = updater::check(state->settings, current);
        if (!found) return resolver->reject(found.error());
        // Success without an update: the page gets null, not an error.
        if (!found->has_value()) return resolver->resolve(nullptr);
        const auto& u = **found;
        std::lock_guard lock(state->mu);
        // Incremented before use, so the first id is 1 and the 0 that download and install assume
        // for a missing id matches no first entry.
        const std::uint32_t rid = ++state->next_rid;
        // The empty package marks the update as not yet downloaded.
        state->updates[rid] = Pending{u, {}};
        resolver->resolve(Json{{"rid", rid},
                               {"currentVersion", u.current_version},
                               {"version", u.version},
                               {"date", u.date},
                               {"body", u.notes},
                               {"rawJson", Json::object()}});
      });
      return true;
    }
    std::uint32_t rid = 0;
    // A negative, fractional or non-numeric id is ignored and leaves 0, which then ends as "no
    // such update".
    if (body.is_object() && body.contains("rid") && body["rid"].is_number_unsigned())
      rid = body["rid"].get<std::uint32_t>();
    std::optional<std::uint32_t> channel;
    // "__CHANNEL__:7" gives channel 7. Any other text means no channel: the work still runs, only
    // its progress goes unreported.
    if (body.is_object() && body.contains("onEvent") && body["onEvent"].is_string()) {
      const auto text = body["onEvent"].get<std::string>();
      constexpr std::string_view prefix = "__CHANNEL__:";
      if (text.rfind(prefix, 0) == 0)
        channel = static_cast<std::uint32_t>(std::strtoul(text.c_str() + prefix.size(), nullptr, 10));
    }
    // One task serves three commands: download sets only the first flag, install only the second,
    // and download_and_install sets both.
    const bool do_download = command != "install";
    const bool do_install = command != "download";
    app->spawn_blocking([state, resolver, app, rid, channel, do_download, do_install] {
      updater::Update update;
      Bytes package;
      {
        // The entry is copied out and the lock released before the long work, so a running
        // download does not block a check or another command.
        std::lock_guard lock(state->mu);
        auto it = state->updates.find(rid);
        if (it == state->updates.end()) return resolver->reject("no such update: run a check first");
        update = it->second.update;
        package = it->second.package;
      }
      if (do_download) {
        auto send = [app, channel](Json msg) {
          // Progress is best effort: a failed send is ignored and does not stop the download.
          if (channel) (void)app->send_channel(*channel, msg);
        };
        updater::DownloadEvents events{
            [send](std::optional<std::uint64_t> n) {
              // contentLength is null when the size is not known in advance.
              send(Json{{"event", "Started"}, {"data", {{"contentLength", n ? Json(*n) : Json(nullptr)}}}});
            },
            [send](std::uint64_t n) {
              send(Json{{"event", "Progress"}, {"data", {{"chunkLength", n}}}});
            },
            [send] {
              send(Json{{"event", "Finished"}});
            }};
        auto got = updater::download(state->settings, update, events);
        // On failure the entry keeps what it held before, so the same id can be tried again.
        if (!got) return resolver->reject(got.error());
        package = std::move(*got);
        // Held to the end of this block only, so the installation below runs without it.
        std::lock_guard lock(state->mu);
        // Stored as a copy: a later install with the same id needs no second download, while the
        // local package goes straight on to the installation.
        state->updates[rid].package = package;
      }
      if (do_install) {
        // Reached when install is called for an id that was checked but never downloaded.
        if (package.empty()) return resolver->reject("the update has not been downloaded");
        auto root = updater::install_root(app->paths().executable);
        if (!root) return resolver->reject("not running from an install folder");
        // A failed installation leaves the stored package in place, so install can be repeated.
        if (auto ok = updater::install(*root, update, package); !ok) return resolver->reject(ok.error());
      }
      resolver->resolve(nullptr);
    });
    return true;
  }

 private:
  struct Pending {
    updater::Update update;
    Bytes package;  // verified
  };
  // `mu` guards next_rid and updates. `settings` is read by the tasks without it and so must not
  // change after setup().
  struct State {
    updater::Settings settings;
    std::mutex mu;
    std::uint32_t next_rid = 0;
    std::map<std::uint32_t, Pending> updates;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// ------------------------------------------------------------ global shortcut
class GlobalShortcut final : public Plugin {
 public:
  explicit GlobalShortcut(ShortcutHandler h) : handler_(std::move(h)) {}
  std::string_view name() const override { return "global-shortcut"; }

 private:
  ShortcutHandler handler_;
};

// ------------------------------------------------------------ dialog
// Message and confirmation dialogs are the web view's own native dialogs.
class Dialog final : public Plugin {
 public:
  std::string_view name() const override { return "dialog"; }
  bool handle(const std::string& command, Invoke& inv, const PermissionGrant&) override {
    if (command != "open") return false;
    auto resolver = inv.resolver;
    auto window = inv.window;
    // Parsed before going to the main thread, so bad arguments are refused without a dialog
    // appearing.
    auto parsed = open_dialog_options(inv.body.json);
    if (!parsed) return resolver->reject("invalid args `options` for command `open`: " + parsed.error()), true;
    // Qt widgets may be used only on the main thread. The captured window pointer keeps its handle
    // alive until the dialog has been answered.
    inv.app->run_on_main_thread([resolver, window, options = *parsed] {
      auto* parent = window ? static_cast<QWidget*>(window->native()) : nullptr;
      const QString title = QString::fromStdString(options.title);
      // Tested first, so with both flags set the page gets one folder as a single string.
      if (options.directory) {
        auto dir = QFileDialog::getExistingDirectory(parent, title);
        resolver->resolve(dir.isEmpty() ? Json(nullptr) : Json(dir.toStdString()));
      } else if (options.multiple) {
        auto files = QFileDialog::getOpenFileNames(parent, title);
        // A cancelled dialog resolves to null, as in the other two branches; a choice is an array
        // here even when it holds one file.
        if (files.isEmpty()) return resolver->resolve(nullptr);
        Json arr = Json::array();
        for (auto& f : files) arr.push_back(f.toStdString());
        resolver->resolve(arr);
      } else {
        auto file = QFileDialog::getOpenFileName(parent, title);
        resolver->resolve(file.isEmpty() ? Json(nullptr) : Json(file.toStdString()));
      }
    });
    return true;
  }
};

// ------------------------------------------------------------ process
class Process final : public Plugin {
 public:
  std::string_view name() const override { return "process"; }
  bool handle(const std::string& command, Invoke& inv, const PermissionGrant&) override {
    if (command == "exit") {
      // A missing code, or one that is not an integer such as 1.5, exits with 0.
      int code = 0;
      if (inv.body.json.is_object() && inv.body.json.contains("code") && inv.body.json["code"].is_number_integer())
        code = inv.body.json["code"].get<int>();
      inv.app->request_exit(code);
      inv.resolver->resolve(nullptr);
      return true;
    }
    if (command == "restart") {
      inv.app->request_restart();
      inv.resolver->resolve(nullptr);
      return true;
    }
    return false;
  }
};

// ------------------------------------------------------------ autostart
// Launch at login the freedesktop way: an entry in the user's autostart folder.
class Autostart final : public Plugin {
 public:
  explicit Autostart(AutostartSettings s) : settings_(std::move(s)) {}
  std::string_view name() const override { return "autostart"; }
  bool handle(const std::string& command, Invoke& inv, const PermissionGrant&) override {
    const auto file = entry_path(*inv.app);
    std::error_code ec;
    if (command == "is_enabled") {
      // Enabled means that the entry exists; its content is not read. The error_code form gives
      // false instead of throwing when the folder cannot be examined.
      inv.resolver->resolve(std::filesystem::exists(file, ec));
      return true;
    }
    if (command == "enable") {
      // The error is not tested here: if the folder is missing, opening the file fails and the
      // stream test below reports it.
      std::filesystem::create_directories(file.parent_path(), ec);
      std::ofstream out(file, std::ios::trunc);
      // The program and each argument stand in their own quotes, so one containing spaces stays
      // one word: Exec="/opt/my app/x" "--hidden".
      out << "[Desktop Entry]\nType=Application\nName=" << settings_.app_name << "\nExec=\""
          << updater::stable_program(inv.app->paths().executable).string() << "\"";
      for (const auto& a : settings_.args) out << " \"" << a << "\"";
      out << "\nX-GNOME-Autostart-enabled=true\n";
      // A failed open sets the stream's fail state and turns the writes after it into no-ops, so
      // this one test covers the opening too.
      if (!out)
        inv.resolver->reject("could not write " + file.string());
      else
        inv.resolver->resolve(nullptr);
      return true;
    }
    if (command == "disable") {
      // An entry that does not exist is not an error for remove(), so disabling twice is fine.
      std::filesystem::remove(file, ec);
      inv.resolver->resolve(nullptr);
      return true;
    }
    return false;
  }

 private:
  // An unset or empty XDG_CONFIG_HOME falls back to .config under HOME, or under /tmp without
  // HOME. With HOME=/home/u and identifier org.example.app the entry is
  // /home/u/.config/autostart/org.example.app.desktop. All three commands use this path, so they
  // agree as long as the environment stays the same.
  std::filesystem::path entry_path(AppHandle& app) const {
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    std::filesystem::path base =
        xdg && *xdg ? std::filesystem::path(xdg)
                    : std::filesystem::path(std::getenv("HOME") ? std::getenv("HOME") : "/tmp") / ".config";
    return base / "autostart" / (app.context().identifier + ".desktop");
  }
  AutostartSettings settings_;
};

}  // namespace

// Absent and null mean the default at each level: the arguments, "options" and each field. A value
// of the wrong type is an error naming the field, so {"options":{"multiple":1}} gives "multiple is
// not a boolean". Unknown keys are ignored.
Result<OpenDialogOptions> open_dialog_options(const Json& args) {
  OpenDialogOptions out;
  if (args.is_null()) return out;
  if (!args.is_object()) return make_error("the arguments are not an object");
  auto it = args.find("options");
  if (it == args.end() || it->is_null()) return out;
  if (!it->is_object()) return make_error("options is not an object");
  const Json& o = *it;
  // Pairs each key with the address of its field in `out`, so both flags go through the same
  // checks.
  for (auto [key, flag] : {std::pair{"multiple", &out.multiple}, std::pair{"directory", &out.directory}}) {
    auto f = o.find(key);
    if (f == o.end() || f->is_null()) continue;
    if (!f->is_boolean()) return make_error(std::string(key) + " is not a boolean");
    *flag = f->get<bool>();
  }
  if (auto t = o.find("title"); t != o.end() && !t->is_null()) {
    if (!t->is_string()) return make_error("title is not a string");
    out.title = t->get<std::string>();
  }
  return out;
}

// Each factory returns a new instance owned by the caller; settings and handlers are moved in.
std::unique_ptr<Plugin> opener() { return std::make_unique<Opener>(); }
std::unique_ptr<Plugin> deep_link() { return std::make_unique<DeepLink>(); }
std::unique_ptr<Plugin> updater() { return std::make_unique<Updater>(); }
std::unique_ptr<Plugin> global_shortcut(ShortcutHandler handler) {
  return std::make_unique<GlobalShortcut>(std::move(handler));
}
std::unique_ptr<Plugin> dialog() { return std::make_unique<Dialog>(); }
std::unique_ptr<Plugin> process() { return std::make_unique<Process>(); }
std::unique_ptr<Plugin> autostart(AutostartSettings settings) {
  return std::make_unique<Autostart>(std::move(settings));
}

}  // namespace framework::plugins
