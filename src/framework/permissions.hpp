// The page's permission list for plugin commands: which "plugin:<name>|<cmd>"
// the calling window may invoke, and the URL and path scopes of a grant.
#pragma once

#include <filesystem>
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

// True when `path`, made canonical, is one of the grant's folders or lies
// inside one, compared component by component. Variables ($DOWNLOAD, $HOME)
// are resolved through `paths`.
bool path_in_scope(const PermissionGrant& grant, const std::filesystem::path& path, const Paths& paths);

}  // namespace framework
