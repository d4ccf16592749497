// The self-updater behind the updater plugin: asks the configured endpoint
// for a newer version, downloads the package over HTTPS, verifies its minisign
// signature against the configured public key, and installs it.
//
// Install folder: <root>/versions/<version>/ holds one complete version (the
// program "app" and what it needs); <root>/current is a symbolic link to the
// running one. An install unpacks into a staging folder, renames it into
// versions/, and swaps `current` with one rename, so a kill at any moment
// leaves either the old or the new version runnable through `current`.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/framework.hpp"

namespace framework::updater {

struct Settings {
  std::string endpoint;  // URL template with {{target}}, {{arch}}, {{current_version}}
  std::string pubkey;    // base64 of the minisign public-key file
  // Extra CA bundle trusted for the update server (tests); the system's
  // trust store otherwise. Verification is never turned off.
  std::string ca_file;
};

// Reads the updater's settings from the plugin configuration; the CA bundle
// may also come from TOLVA_UPDATER_CA_FILE, and TOLVA_UPDATER_ENDPOINT (https
// only) replaces the endpoint template. The public key is never replaced.
Result<Settings> settings_from(const Json& plugin_settings);

struct Update {
  std::string version;
  std::string current_version;
  std::string url;        // HTTPS address of the package (a .tar.gz of the version folder)
  std::string signature;  // minisign signature file text
  std::string notes;
  std::string date;
};

std::string fill_endpoint(std::string_view templ, std::string_view target, std::string_view arch,
                          std::string_view current_version);
// True when `a` is a higher dotted version than `b` (numeric parts compared).
bool version_newer(std::string_view a, std::string_view b);

// No content (204) or a version not newer than the running one: no update.
Result<std::optional<Update>> check(const Settings& settings, std::string_view current_version);

struct DownloadEvents {
  std::function<void(std::optional<std::uint64_t> content_length)> started;
  std::function<void(std::uint64_t chunk_length)> progress;
  std::function<void()> finished;
};
// The version a package's signature vouches for: the "version:<v>" field of
// the trusted comment (tab-separated "key:value" fields); nothing when there
// is none, more than one, or it is not a dotted version.
std::optional<std::string> signed_package_version(std::string_view trusted_comment);

// Downloads and verifies; an unverified package is never returned, nor one
// whose signed version differs from `update.version` or is not newer than
// `update.current_version`. Redirects are followed to https addresses only.
Result<Bytes> download(const Settings& settings, const Update& update, const DownloadEvents& events);

// The unpacked package in `folder` is acceptable: "app" is a plain file and
// no entry is a symbolic link that leads out of the folder.
Result<void> check_package_entries(const std::filesystem::path& folder);

// Unpacks a verified package as versions/<version> under `root` and points
// `current` at it. Installs into one folder run one at a time (a lock file in
// `root`, across threads and processes); a version not newer than
// `update.current_version` (when set) is refused.
Result<void> install(const std::filesystem::path& root, const Update& update, const Bytes& package);

// The path that starts the program whatever version is current: through
// <root>/current from an install folder, else the executable itself.
std::filesystem::path stable_program(const std::filesystem::path& executable);

// After a successful start of `running` (which `current` points at): removes
// the versions older than the newest older one. Answers the removed versions.
Result<std::vector<std::string>> remove_old_versions(const std::filesystem::path& root, const std::string& running);

// The install folder of the running program: the executable's parent's
// parent's parent when the program runs from <root>/versions/<v>/app.
std::optional<std::filesystem::path> install_root(const std::filesystem::path& executable);

}  // namespace framework::updater
