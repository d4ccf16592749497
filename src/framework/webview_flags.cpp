/*
 * Builds the command-line switches for the webview as one space-separated string.
 * `default_webview_flags` picks switches for the host, and `merge_webview_flags` combines such a
 * string with the user's own. Both inputs are split into words; feature lists are merged name by
 * name, while other switches are replaced whole. `has_render_node` looks for a GPU device on disk.
 */
#include "framework/webview_flags.hpp"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <vector>

namespace framework {

namespace {

// Quotes have no special meaning, so a value can't contain a blank. Runs of blanks produce no
// empty words.
std::vector<std::string> split_words(std::string_view s) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n')) ++i;
    std::size_t j = i;
    while (j < s.size() && s[j] != ' ' && s[j] != '\t' && s[j] != '\n') ++j;
    if (j > i) out.emplace_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// Empty entries are dropped: "A,,B" gives A and B.
std::vector<std::string> split_list(std::string_view s) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i <= s.size()) {
    std::size_t j = s.find(',', i);
    if (j == std::string_view::npos) j = s.size();
    if (j > i) out.emplace_back(s.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// "--name=value" → "name"; a word that is no switch has no name.
std::optional<std::string> switch_name(std::string_view word) {
  // A bare "--" is too short to name a switch.
  if (word.size() < 3 || word.substr(0, 2) != "--") return std::nullopt;
  auto eq = word.find('=');
  return std::string(word.substr(2, eq == std::string_view::npos ? std::string_view::npos : eq - 2));
}

// Cuts at the first '=', so "--a=b=c" has the value "b=c"; a switch without '=' has an empty
// value.
std::string switch_value(std::string_view word) {
  auto eq = word.find('=');
  return eq == std::string_view::npos ? std::string() : std::string(word.substr(eq + 1));
}

void add_unique(std::vector<std::string>& list, const std::string& item) {
  if (std::find(list.begin(), list.end(), item) == list.end()) list.push_back(item);
}

void remove_item(std::vector<std::string>& list, const std::string& item) {
  list.erase(std::remove(list.begin(), list.end(), item), list.end());
}

std::string join(const std::vector<std::string>& list, std::string_view sep) {
  std::string out;
  for (const auto& s : list) {
    if (!out.empty()) out += sep;
    out += s;
  }
  return out;
}

}  // namespace

std::string default_webview_flags(const WebviewHost& host) {
  std::vector<std::string> flags = {
      // One page: one renderer, and no spare one kept warm for a next page.
      "--renderer-process-limit=1",
      "--disable-features=SpareRendererForSitePerProcess",
      // The network service runs in the main process instead of a process of its own.
      "--enable-features=NetworkServiceInProcess",
  };
  if (!host.gpu) {
    // Without a GPU the GPU process would only draw in software: draw in the
    // main process instead.
    flags.emplace_back("--disable-gpu");
    flags.emplace_back("--in-process-gpu");
  }
  return join(flags, " ");
}

// With defaults "--enable-features=A --disable-features=B" and user "--enable-features=B", B
// leaves the disabled list and the result is "--enable-features=A,B".
std::string merge_webview_flags(std::string_view defaults, std::string_view user) {
  const auto ours = split_words(defaults);
  const auto theirs = split_words(user);
  std::vector<std::string> enabled, disabled, user_enabled, user_disabled;
  std::vector<std::string> user_names;
  // The user's words are read first, because the loop over the defaults needs to know which names
  // they override.
  for (const auto& w : theirs) {
    auto name = switch_name(w);
    if (!name) continue;
    if (*name == "enable-features")
      for (auto& f : split_list(switch_value(w))) add_unique(user_enabled, f);
    else if (*name == "disable-features")
      for (auto& f : split_list(switch_value(w))) add_unique(user_disabled, f);
    else
      add_unique(user_names, *name);
  }
  std::vector<std::string> out;
  for (const auto& w : ours) {
    auto name = switch_name(w);
    if (name && *name == "enable-features")
      for (auto& f : split_list(switch_value(w))) add_unique(enabled, f);
    else if (name && *name == "disable-features")
      for (auto& f : split_list(switch_value(w))) add_unique(disabled, f);
    else if (!name || std::find(user_names.begin(), user_names.end(), *name) == user_names.end())
      out.push_back(w);
  }
  // The user's choice about a feature wins over ours.
  for (const auto& f : user_disabled) remove_item(enabled, f);
  // Removal comes before adding, so a default can't leave a feature on the side opposite to the
  // user's choice.
  for (const auto& f : user_enabled) remove_item(disabled, f);
  for (const auto& f : user_enabled) add_unique(enabled, f);
  for (const auto& f : user_disabled) add_unique(disabled, f);
  for (const auto& w : theirs) {
    auto name = switch_name(w);
    // Feature switches are skipped here because their merged lists are written once at the end.
    // Other user words keep their order and repeats, including words that are no switch.
    if (name && (*name == "enable-features" || *name == "disable-features")) continue;
    out.push_back(w);
  }
  if (!enabled.empty()) out.push_back("--enable-features=" + join(enabled, ","));
  if (!disabled.empty()) out.push_back("--disable-features=" + join(disabled, ","));
  return join(out, " ");
}

bool has_render_node() {
  std::error_code ec;
  // With the error code passed, a missing or unreadable folder gives an empty loop and the answer
  // false. An entry such as "renderD128" counts; "card0" does not.
  for (const auto& entry : std::filesystem::directory_iterator("/dev/dri", ec)) {
    if (entry.path().filename().string().rfind("renderD", 0) == 0) return true;
  }
  return false;
}

}  // namespace framework
