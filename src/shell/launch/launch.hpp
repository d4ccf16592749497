// The launch URL: the latest "tolva://" URL waits here until the page takes
// it once; afterwards every URL goes to the page as "deep-link-url".
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "framework/framework.hpp"

namespace app_lib::shell::launch {

struct LaunchUrl {
  std::mutex mu;
  std::optional<std::string> url;
  bool taken = false;
};

// The first argument (argv[0] included) of at least 8 bytes that starts with
// exactly "tolva://"; arguments that are not valid UTF-8 are skipped.
std::optional<std::string> scan_launch_url(const std::vector<std::string>& args);

bool is_valid_utf8(const std::string& s);

// take_launch_url: marks the URL taken and moves it out.
std::optional<std::string> take_launch_url(LaunchUrl& state);

}  // namespace app_lib::shell::launch

namespace app_lib::shell::launch {

// Hands one URL to the road: stored while the page has not taken the launch
// URL, else emitted as "deep-link-url".
framework::Result<void> deliver(framework::AppHandle& app, const std::string& url);

// The single-instance plugin's callback for a second launch.
void on_second_instance(framework::AppHandle& app, const std::vector<std::string>& args, const std::string& cwd);

// URLs the system asked the running application to open.
void deliver_urls(framework::AppHandle& app, const std::vector<std::string>& urls);

}  // namespace app_lib::shell::launch
