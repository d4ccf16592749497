#pragma once
// Entry points of the two clip commands for the IPC dispatcher. Both take the
// raw request body and its headers and answer the new clip's bytes or the
// error text that rejects the page's call. The dispatcher itself answers
// "expected a raw body" when a request carries JSON; everything after that
// (header rules, texts, log lines) is handled here.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "result.hpp"

namespace app_lib::capture::clips {

// Request headers: names compare case-insensitively (ASCII); values are the
// raw header bytes.
class Headers {
 public:
  Headers() = default;
  Headers(std::initializer_list<std::pair<std::string, std::string>> items);

  // Adds or replaces a header.
  void set(std::string_view name, std::string_view value);
  std::optional<std::string_view> get(std::string_view name) const;

 private:
  std::vector<std::pair<std::string, std::string>> items_;
};

using ClipBytes = std::vector<uint8_t>;

// `trim_clip`: headers "x-start-ms" and "x-end-ms".
Result<ClipBytes> trim_clip_request(std::span<const uint8_t> body, const Headers& headers);

// `mix_clip_audio`: header "x-keep".
Result<ClipBytes> mix_clip_audio_request(std::span<const uint8_t> body, const Headers& headers);

// Header helpers, exposed for the command tables of the tests.
// A header value is usable when it holds only tab or bytes 0x20..0x7E.
bool visible_ascii(std::string_view value);
// An unsigned 64-bit decimal: optional leading '+', then one or more digits.
std::optional<uint64_t> parse_u64_decimal(std::string_view value);
// "x-keep": comma-separated items, trimmed; exactly "1" keeps a track.
std::vector<bool> parse_keep_flags(std::string_view value);

}  // namespace app_lib::capture::clips
