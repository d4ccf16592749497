#include "shell/launch/launch.hpp"

#include <cstdint>

namespace app_lib::shell::launch {

bool is_valid_utf8(const std::string& s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t i = 0, n = s.size();
  while (i < n) {
    unsigned char c = p[i];
    std::size_t len;
    std::uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    }
    // The lead byte gives the length and the first payload bits. For C3 A9, cp starts as 3 and
    // becomes (3 << 6) | 0x29 = 0xE9.
    if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else
      return false;
    // A sequence cut off by the end of the string is invalid; this also keeps the loop below
    // within the data.
    if (i + len > n) return false;
    for (std::size_t k = 1; k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    // Rejects overlong forms, surrogates and values past U+10FFFF. C0 80, for example, decodes to
    // 0, which is below 0x80.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

std::optional<std::string> scan_launch_url(const std::vector<std::string>& args) {
  for (const auto& a : args) {
    if (!is_valid_utf8(a)) continue;
    if (a.size() >= 8 && a.compare(0, 8, "tolva://") == 0) return a;
  }
  return std::nullopt;
}

std::optional<std::string> take_launch_url(LaunchUrl& state) {
  std::lock_guard lock(state.mu);
  state.taken = true;
  auto out = std::move(state.url);
  // A moved-from optional still holds a value, so without the reset a second take would return a
  // leftover string instead of nullopt.
  state.url.reset();
  return out;
}

}  // namespace app_lib::shell::launch

#include "framework/log.hpp"
#include "shell/window/window.hpp"

namespace app_lib::shell::launch {

namespace {
bool passes(const std::string& s) { return s.size() >= 8 && s.compare(0, 8, "tolva://") == 0; }
}  // namespace

framework::Result<void> deliver(framework::AppHandle& app, const std::string& url) {
  auto state = app.state_of<LaunchUrl>();
  if (state) {
    // Checked and stored under one lock, which is released before the emit below.
    std::unique_lock lock(state->mu);
    if (!state->taken) {
      state->url = url;
      return {};
    }
  }
  return app.emit("deep-link-url", url);
}

void on_second_instance(framework::AppHandle& app, const std::vector<std::string>& args, const std::string&) {
  framework::log::info("app_lib::shell::launch", "[Startup] second instance forwarded to the running one");
  // The window comes up even if no argument turns out to be a URL.
  window::show_main(app);
  for (const auto& a : args) {
    if (!is_valid_utf8(a) || !passes(a)) continue;
    (void)deliver(app, a);
    break;
  }
}

void deliver_urls(framework::AppHandle& app, const std::vector<std::string>& urls) {
  window::show_main(app);
  for (const auto& u : urls) {
    if (!passes(u)) continue;
    (void)deliver(app, u);
    break;
  }
}

}  // namespace app_lib::shell::launch
