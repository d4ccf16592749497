/*
 * Turns the header text of a clip request into typed values and passes them with the raw body to
 * the trim or mix module. A header that fails its check ends the request before the body is looked
 * at. Headers is a small list searched from the front, and both request functions read it through
 * get, then visible_ascii, then a parser.
 */
#include "clip_commands.hpp"

#include <algorithm>
#include <charconv>

#include "clip_mix.hpp"
#include "clip_trim.hpp"

namespace app_lib::capture::clips {

namespace {

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// An absent header, one with unusable bytes and one that is no number share a single error text.
Result<uint64_t> header_ms(const Headers& headers, std::string_view name) {
  const auto value = headers.get(name);
  std::optional<uint64_t> ms;
  if (value && visible_ascii(*value)) ms = parse_u64_decimal(*value);
  if (!ms) return Error{"missing/invalid " + std::string(name) + " header"};
  return *ms;
}

}  // namespace

Headers::Headers(std::initializer_list<std::pair<std::string, std::string>> items) {
  for (const auto& [k, v] : items) set(k, v);
}

// Replacing a value keeps the entry's place and the spelling of its first name.
void Headers::set(std::string_view name, std::string_view value) {
  for (auto& [k, v] : items_) {
    if (iequals(k, name)) {
      v = std::string(value);
      return;
    }
  }
  items_.emplace_back(std::string(name), std::string(value));
}

// The view points into the stored string, so a later set can invalidate it.
std::optional<std::string_view> Headers::get(std::string_view name) const {
  for (const auto& [k, v] : items_)
    if (iequals(k, name)) return std::string_view(v);
  return std::nullopt;
}

bool visible_ascii(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u == '\t' || (u >= 0x20 && u <= 0x7E);
  });
}

std::optional<uint64_t> parse_u64_decimal(std::string_view value) {
  if (!value.empty() && value.front() == '+') value.remove_prefix(1);
  // Requiring a digit after the optional plus rejects "+", "++5" and "+-5".
  if (value.empty() || value.front() < '0' || value.front() > '9') return std::nullopt;
  uint64_t out = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), out, 10);
  // Overflow sets ec, and leftover characters leave end short of the text, so "12 " fails too.
  if (ec != std::errc{} || end != value.data() + value.size()) return std::nullopt;
  return out;
}

std::vector<bool> parse_keep_flags(std::string_view value) {
  std::vector<bool> flags;
  // "1, 0,1" gives true, false, true. An empty value still yields one false, and "1," yields true,
  // false.
  for (;;) {
    const size_t comma = value.find(',');
    flags.push_back(trim(value.substr(0, comma)) == "1");
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return flags;
}

Result<ClipBytes> trim_clip_request(std::span<const uint8_t> body, const Headers& headers) {
  TOLVA_TRY(start_ms, header_ms(headers, "x-start-ms"));
  TOLVA_TRY(end_ms, header_ms(headers, "x-end-ms"));
  if (end_ms <= start_ms) return Error{"empty range"};
  return clip_trim::trim_fmp4(body, start_ms, end_ms);
}

Result<ClipBytes> mix_clip_audio_request(std::span<const uint8_t> body, const Headers& headers) {
  const auto value = headers.get("x-keep");
  if (!value || !visible_ascii(*value)) return Error{"missing x-keep header"};
  return clip_mix::mix_clip_audio(body, parse_keep_flags(*value));
}

}  // namespace app_lib::capture::clips
