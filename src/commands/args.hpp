// Reading a command's arguments from its JSON payload, with the framework's
// error texts. Keys are camelCase; unknown keys are ignored; an optional
// argument may be absent or null.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "framework/result.hpp"

namespace app_lib::commands {

using Json = nlohmann::ordered_json;  // keeps keys in insertion order on the wire
template <typename T>
using Result = framework::Result<T>;

// The six words of the native menu and tray, in declared order.
struct ShellLabels {
  std::string open, quit, settings, edit, view, window;
};
inline constexpr std::array<std::string_view, 6> kShellLabelFields = {"open", "quit", "settings",
                                                                      "edit", "view", "window"};

// How a JSON value is named in "invalid type: ..." texts.
std::string describe_unexpected(const Json& v);

// Duplicate keys anywhere in a JSON document: "path/key" of the first one, e.g.
// "labels/open" for {"labels": {"open": 1, "open": 2}}. Nothing when none.
std::optional<std::string> first_duplicate_key(std::string_view json_text);

class Args {
 public:
  // `payload`: the JSON body, or nullptr for a raw-body request.
  // `json_text`: the payload's source text (for duplicate-key checks), may be empty.
  Args(std::string_view command, const Json* payload, std::string_view json_text = {});

  Result<std::string> text(std::string_view key) const;
  Result<std::optional<std::string>> opt_text(std::string_view key) const;
  Result<bool> boolean(std::string_view key) const;
  Result<std::uint8_t> u8(std::string_view key) const;
  Result<std::uint16_t> u16(std::string_view key) const;
  Result<std::uint32_t> u32(std::string_view key) const;
  Result<std::optional<std::uint8_t>> opt_u8(std::string_view key) const;
  Result<std::optional<std::uint32_t>> opt_u32(std::string_view key) const;
  Result<double> f64(std::string_view key) const;
  // "__CHANNEL__:<id>" -> id
  Result<std::uint32_t> channel(std::string_view key) const;
  Result<ShellLabels> labels(std::string_view key) const;

  std::string_view command() const { return command_; }

 private:
  framework::Error missing(std::string_view key) const;
  framework::Error invalid(std::string_view key, const std::string& detail) const;
  // The value for `key`; nullptr when absent. Error for a raw payload.
  Result<const Json*> lookup(std::string_view key) const;
  Result<std::uint64_t> unsigned_in_range(std::string_view key, std::uint64_t max, std::string_view type_name) const;

  std::string command_;
  const Json* payload_;
  std::string json_text_;
};

}  // namespace app_lib::commands
