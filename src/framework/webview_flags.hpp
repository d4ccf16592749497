#pragma once
// The switches the web engine starts with. The program carries its own
// defaults (fewer helper processes, software drawing where there is no GPU);
// switches the user gives through QTWEBENGINE_CHROMIUM_FLAGS are kept and win
// over a default of the same name. Feature lists are combined.

#include <string>
#include <string_view>

namespace framework {

struct WebviewHost {
  /// A hardware GPU is reachable (a DRM render node exists).
  bool gpu = true;
};

/// The program's own switches for a host.
std::string default_webview_flags(const WebviewHost& host);

/// `defaults` and the user's `user` switches as one space-separated list:
/// a user switch replaces a default of the same name; `--enable-features` and
/// `--disable-features` are merged into one of each, and a feature the user
/// disables is dropped from the enabled list (and the other way round).
std::string merge_webview_flags(std::string_view defaults, std::string_view user);

/// Whether this machine has a DRM render node (/dev/dri/renderD*).
bool has_render_node();

}  // namespace framework
