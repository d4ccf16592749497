// The page's notification commands: the notification URL, the request
// identifier, the avatar picture (a data URL written to a private folder) and
// the calls into the notification centre.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/framework.hpp"

namespace app_lib::notify::commands {

// Counts the notifications posted without a tag, across the process (the
// commands are plain functions).
inline std::atomic<std::uint64_t> UNTAGGED_SEQ{0};

struct ShowArgs {
  std::string title, body;
  std::optional<std::string> context, icon_data, icon_key, tag;
  bool suppress_popup = false;
  std::uint32_t count = 0;
};

// Answers null in every case.
void show_notification(framework::AppHandle& app, const ShowArgs& args);
void clear_notification(framework::AppHandle& app, const std::string& tag);

// Unreserved bytes kept, every other byte as %XX (upper-case hex).
std::string percent_encode(std::string_view text);
// "tolva://notification" or "tolva://notification?context=<encoded>".
std::string notification_url(const std::optional<std::string>& context);
// The tag, or "tolva-<n>" from UNTAGGED_SEQ.
std::string request_identifier(const std::optional<std::string>& tag);

std::uint64_t fnv1a64(std::string_view bytes);

struct DataUrl {
  std::string mime;
  std::vector<std::uint8_t> bytes;
};
// "data:<mime>;base64,<standard padded base64>"; nothing when malformed.
std::optional<DataUrl> parse_data_url(std::string_view text);

// "tolva_avatar_<16 hex digits>.<ext>".
std::string avatar_file_name(const std::optional<std::string>& icon_key, std::string_view mime);

// The private (0700, ours, not a link) folder for avatar pictures: under the
// runtime folder when XDG_RUNTIME_DIR is set, else under the cache folder.
std::optional<std::filesystem::path> avatar_folder(const framework::AppHandle& app);

// Writes `bytes` as `folder/name` through an exclusively created temporary
// file renamed into place. Nothing on failure.
std::optional<std::filesystem::path> write_avatar(const std::filesystem::path& folder, const std::string& name,
                                                  const std::vector<std::uint8_t>& bytes);

}  // namespace app_lib::notify::commands
