/*
 * Converts JSON text into a window geometry or an instance message, and a message back into one
 * line of JSON. Both readers parse without exceptions and test a value's type before taking it, so
 * malformed text ends as an empty optional. The writer and the message parser are two ends of one
 * format: the keys "args" and "cwd" must stay the same in both.
 */
#include "framework/local_input.hpp"

#include <cstdint>

namespace framework {

namespace {

// A window coordinate or size as the file holds it: an integer that fits.
std::optional<int> int_field(const Json& entry, const char* key, int fallback) {
  auto it = entry.find(key);
  if (it == entry.end()) return fallback;
  if (!it->is_number_integer()) return std::nullopt;
  constexpr std::int64_t limit = 1 << 20;  // far beyond any screen, far from overflow
  // Values above the signed 64-bit range must be caught while unsigned: 18446744073709551615 would
  // convert to -1 below and pass the range test.
  if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(limit)) return std::nullopt;
  const auto v = it->get<std::int64_t>();
  if (v < -limit || v > limit) return std::nullopt;
  return static_cast<int>(v);
}

// The JSON text of a string, or nothing when it is not valid UTF-8.
std::optional<Json> utf8_string(const std::string& s) {
  // Building a Json string does not check its encoding; dump() does, and throws on invalid UTF-8.
  try {
    (void)Json(s).dump();
  } catch (const Json::exception&) {
    return std::nullopt;
  }
  return Json(s);
}

}  // namespace

std::optional<WindowHandle::Geometry> saved_window_geometry(std::string_view file_text, std::string_view label) {
  const Json state = Json::parse(file_text, nullptr, false);
  if (!state.is_object()) return std::nullopt;
  auto it = state.find(std::string(label));
  if (it == state.end() || !it->is_object()) return std::nullopt;
  const Json& s = *it;
  auto x = int_field(s, "x", 0), y = int_field(s, "y", 0);
  auto w = int_field(s, "width", 0), h = int_field(s, "height", 0);
  // An absent x or y falls back to 0 and is accepted, but an absent width or height also becomes 0
  // and is refused here.
  if (!x || !y || !w || !h || *w <= 0 || *h <= 0) return std::nullopt;
  bool maximized = false;
  if (auto m = s.find("maximized"); m != s.end()) {
    if (!m->is_boolean()) return std::nullopt;
    maximized = m->get<bool>();
  }
  return WindowHandle::Geometry{*x, *y, *w, *h, maximized};
}

std::string instance_message_line(const InstanceMessage& message) {
  Json args = Json::array();
  for (const auto& a : message.args)
    if (auto j = utf8_string(a)) args.push_back(std::move(*j));
  Json msg{{"args", std::move(args)}, {"cwd", utf8_string(message.cwd).value_or(Json(""))}};
  // dump() escapes newlines inside strings, so the appended one is the only line break.
  return msg.dump() + "\n";
}

std::optional<InstanceMessage> parse_instance_message(std::string_view line) {
  const Json msg = Json::parse(line, nullptr, false);
  if (!msg.is_object()) return std::nullopt;
  auto args = msg.find("args");
  if (args == msg.end() || !args->is_array()) return std::nullopt;
  InstanceMessage out;
  for (const auto& a : *args)
    if (a.is_string()) out.args.push_back(a.get<std::string>());
  if (auto cwd = msg.find("cwd"); cwd != msg.end() && cwd->is_string()) out.cwd = cwd->get<std::string>();
  return out;
}

}  // namespace framework
