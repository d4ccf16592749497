// The embedded web application: a table from path key ("/index.html") to the
// file's brotli-compressed bytes, fixed at build time and linked into the
// program image. Files are decompressed only when served.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace framework {

struct AssetEntry {
  std::string_view key;
  std::span<const std::uint8_t> compressed;
};

struct ServedAsset {
  std::string key;  // the table key that answered
  std::string mime;
  std::vector<std::uint8_t> body;
};

class AssetTable {
 public:
  AssetTable() = default;
  // `entries` must be sorted by key.
  explicit AssetTable(std::span<const AssetEntry> entries, std::span<const std::string_view> csp_hashes = {})
      : entries_(entries), csp_hashes_(csp_hashes) {}

  std::size_t size() const { return entries_.size(); }
  std::span<const AssetEntry> entries() const { return entries_; }
  std::span<const std::string_view> csp_hashes() const { return csp_hashes_; }

  // Exact key to compressed bytes.
  std::optional<std::span<const std::uint8_t>> get(std::string_view key) const;
  // Exact key to decompressed bytes (nothing when missing or undecodable).
  std::optional<std::vector<std::uint8_t>> get_decompressed(std::string_view key) const;
  // Serving rule for a request path: decoding, candidate keys with the boot
  // page as the last fallback, content type. Nothing only when even the boot
  // page is missing.
  std::optional<ServedAsset> serve(std::string_view url_path) const;

 private:
  std::span<const AssetEntry> entries_;
  std::span<const std::string_view> csp_hashes_;
};

// Content type of a served file: from its leading bytes, else (and always for
// ".svg") from its extension.
std::string asset_mime_type(std::string_view key, std::span<const std::uint8_t> body);

// Percent-decodes a URL path; invalid UTF-8 becomes U+FFFD.
std::string percent_decode_path(std::string_view path);

}  // namespace framework
