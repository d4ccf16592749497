// The page's permission list for plugin commands: which "plugin:<name>|<cmd>"
// the calling window may invoke, and the URL and path scopes of a grant.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "framework/framework.hpp"

namespace framework {

// Splits "plugin:<name>|<command>"; false when the name has another form.
bool split_plugin_command(std::string_view full, std::string& plugin, std::string& command);

// Checks a plugin command against the list; the error is the refusal text.
Result<const PermissionGrant*> check_permission(const Context& context, std::string_view window_label,
                                                std::string_view full_command);

// Glob match where "*" matches within one segment ("/" excluded) and "**"
// matches anything.
bool glob_match(std::string_view pattern, std::string_view text);

// True when `url` matches one of the grant's URL patterns.
bool url_in_scope(const PermissionGrant& grant, std::string_view url);

// The schemes with which a link of the page may leave the program for the
// system's handler: a click on a link, a window the page opens and a
// navigation of the window all go through this one list.
inline constexpr std::array<std::string_view, 4> kLinkSchemes{"http", "https", "mailto", "tel"};
bool link_scheme_allowed(std::string_view scheme);

// True when `text` holds a byte below 0x20 or DEL.
bool has_control_bytes(std::string_view text);

// The canonical form of `path` when it is one of the grant's folders or lies
// inside one, compared component by component; nothing when it is outside,
// relative or holds control bytes. That canonical path is the one to open.
// Variables ($DOWNLOAD, $APPDATA, ...) are resolved through `paths`.
std::optional<std::filesystem::path> path_in_scope(const PermissionGrant& grant, std::string_view path,
                                                   const Paths& paths);

}  // namespace framework
