// Readers of what other processes and earlier runs leave for this one: the
// saved window state and the single-instance message of a second launch.
// Whatever the bytes, they answer a value or nothing; they never throw.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/framework.hpp"

namespace framework {

// The saved geometry of window `label` in the window-state file's text:
// nothing when the file, the window's entry or any of its fields is
// malformed (wrong type, out of range, no positive size).
std::optional<WindowHandle::Geometry> saved_window_geometry(std::string_view file_text, std::string_view label);

// One line a second launch sends to the running instance.
struct InstanceMessage {
  std::vector<std::string> args;
  std::string cwd;
};
// The line (newline-terminated JSON) for `message`. Arguments that are not
// valid UTF-8 cannot travel in JSON and are left out; so is such a folder.
std::string instance_message_line(const InstanceMessage& message);
// The message in one line (without its newline); nothing when it is not one.
// Arguments that are not strings are skipped; a missing or non-string folder
// is empty.
std::optional<InstanceMessage> parse_instance_message(std::string_view line);

}  // namespace framework
