/*
 * Decides whether a window may run a command and whether a URL, link scheme or path falls within
 * what is allowed. check_permission() finds the grant for a command and window; url_in_scope() and
 * path_in_scope() then test a concrete argument against such a grant. What matches no entry is
 * refused, so an empty list allows nothing.
 */
#include "framework/permissions.hpp"

#include <algorithm>
#include <system_error>

namespace framework {

bool split_plugin_command(std::string_view full, std::string& plugin, std::string& command) {
  constexpr std::string_view prefix = "plugin:";
  if (full.substr(0, prefix.size()) != prefix) return false;
  auto rest = full.substr(prefix.size());
  auto bar = rest.find('|');
  // Both halves must be non-empty, and the first bar splits: "plugin:fs|read" gives "fs" and
  // "read". The outputs stay untouched on failure.
  if (bar == std::string_view::npos || bar == 0 || bar + 1 >= rest.size()) return false;
  plugin = std::string(rest.substr(0, bar));
  command = std::string(rest.substr(bar + 1));
  return true;
}

// The returned pointer refers into context.permissions, so it is valid only while that entry
// exists. An unknown command and a window not listed for it give the same error.
Result<const PermissionGrant*> check_permission(const Context& context, std::string_view window_label,
                                                std::string_view full_command) {
  auto it = context.permissions.find(full_command);
  if (it != context.permissions.end()) {
    const auto& windows = it->second.windows;
    if (std::find(windows.begin(), windows.end(), window_label) != windows.end()) return &it->second;
  }
  std::string plugin, command;
  if (!split_plugin_command(full_command, plugin, command)) {
    plugin = std::string(full_command);
  }
  return make_error(plugin + "." + command + " not allowed. Command not found in the permission list of window \"" +
                    std::string(window_label) + "\"");
}

bool glob_match(std::string_view pattern, std::string_view text) {
  // Iterative matcher with backtracking for "*" (segment) and "**" (any).
  std::size_t p = 0, t = 0;
  std::size_t star_p = std::string_view::npos, star_t = 0;
  bool star_any = false;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star_any = p + 1 < pattern.size() && pattern[p + 1] == '*';
      p += star_any ? 2 : 1;
      star_p = p;
      star_t = t;
      continue;
    }
    if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
      continue;
    }
    if (star_p != std::string_view::npos && (star_any || text[star_t] != '/')) {
      ++star_t;
      t = star_t;
      p = star_p;
      continue;
    }
    return false;
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool url_in_scope(const PermissionGrant& grant, std::string_view url) {
  for (const auto& pattern : grant.allow_urls)
    if (glob_match(pattern, url)) return true;
  return false;
}

namespace {

// Only the exact names are known; anything else, even a name followed by a subfolder, gives an
// empty path that the caller skips.
std::filesystem::path resolve_variable(const std::string& pattern, const Paths& paths) {
  if (pattern == "$DOWNLOAD") return paths.download_dir;
  if (pattern == "$APPCONFIG") return paths.config_dir;
  if (pattern == "$APPDATA") return paths.data_dir;
  if (pattern == "$APPLOG") return paths.log_dir;
  return {};
}

}  // namespace

bool link_scheme_allowed(std::string_view scheme) {
  return std::find(kLinkSchemes.begin(), kLinkSchemes.end(), scheme) != kLinkSchemes.end();
}

bool has_control_bytes(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    // Where char is signed, UTF-8 bytes from 0x80 up are negative and would count as below 0x20
    // without the cast.
    const auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7f;
  });
}

std::optional<std::filesystem::path> path_in_scope(const PermissionGrant& grant, std::string_view path,
                                                   const Paths& paths) {
  // The system calls stop at a NUL byte while the opener passes the whole
  // text on: a path with control bytes is never checked, let alone opened.
  if (path.empty() || has_control_bytes(path)) return std::nullopt;
  const std::filesystem::path requested{std::string(path)};
  std::error_code ec;
  if (!requested.is_absolute()) return std::nullopt;
  // Resolves symlinks and ".." before comparing, and tolerates a tail that does not exist yet.
  // This resolved path is also what the caller gets back.
  auto target = std::filesystem::weakly_canonical(requested, ec);
  if (ec) return std::nullopt;
  for (const auto& pattern : grant.allow_paths) {
    auto root = resolve_variable(pattern, paths);
    // An empty root has no components to compare, so without this skip it would contain every
    // path.
    if (root.empty()) continue;
    auto canon_root = std::filesystem::weakly_canonical(root, ec);
    if (ec) continue;
    auto ti = target.begin();
    bool inside = true;
    // Compares whole components, not characters: a root /home/u/Down covers /home/u/Down/a but not
    // /home/u/Downloads. The root itself counts as inside.
    for (const auto& part : canon_root) {
      if (part.empty()) continue;  // a trailing separator
      while (ti != target.end() && ti->empty()) ++ti;
      if (ti == target.end() || part != *ti) {
        inside = false;
        break;
      }
      ++ti;
    }
    if (inside) return target;
  }
  return std::nullopt;
}

}  // namespace framework
