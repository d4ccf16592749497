// The set-up hook: start-up lines, the application menu, the tray, the
// notification centre, and the mark that start-up is done.
#include <unistd.h>

#include <string>

#include "framework/log.hpp"
#include "lib/startup.hpp"
#include "notify/center.hpp"
#include "shell/app_menu/app_menu.hpp"
#include "shell/crash/crash.hpp"
#include "shell/tray/tray.hpp"

namespace app_lib {

framework::Result<void> setup_desktop(framework::AppHandle& app) {
  using framework::log::Level;
  framework::log::logf(Level::Info, "app_lib", "[Startup] Tolva v{} ready (pid {})", app.package_info().version,
                       ::getpid());
  const auto dir = app.paths().log_dir;
  // The path as the system writes it: the folder and the file joined by its own separator.
  if (!dir.empty())
    framework::log::logf(Level::Info, "app_lib", "[Startup] Log file: {}",
                         (dir / (std::string(kLogFileName) + ".log")).string());

  if (auto r = shell::app_menu::install(app); !r) return r;
  (void)shell::tray::build_tray(app);
  notify::macos::connect_center(app);

  shell::crash::STARTUP_DONE.store(true);
  framework::log::logf(Level::Info, "app_lib", "[Startup] setup complete \u2014 handing off to the webview");
  return {};
}

}  // namespace app_lib
