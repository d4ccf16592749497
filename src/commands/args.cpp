/*
 * Reads typed command arguments out of a JSON payload and words each failure with the argument and
 * command names. The typed readers start from lookup(), which tells a raw payload, an absent key
 * and a present value apart; each reader then checks the JSON type before converting. The narrow
 * integer readers share one range check, and the optional ones handle absence and null before
 * using the same path. Reading labels from an object also scans the source text again, because
 * repeated keys can't be seen in the parsed value.
 */
#include "commands/args.hpp"

#include <charconv>
#include <set>
#include <vector>

#include <fmt/format.h>

namespace app_lib::commands {

// The text goes between "invalid type: " and ", expected ...". Scalars show their value, as in
// "boolean `true`", while arrays and objects are named by kind only.
std::string describe_unexpected(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case Json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case Json::value_t::number_float: return fmt::format("floating point `{}`", v.get<double>());
    // Dumping it as JSON adds the quotes and escapes inner quotes and control characters.
    case Json::value_t::string: return "string " + Json(v.get<std::string>()).dump();
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

namespace {

// SAX pass that records the first key that repeats within one object.
class DuplicateFinder : public nlohmann::json_sax<Json> {
 public:
  // Set once and then kept; parsing goes on, but later repeats don't replace it.
  std::optional<std::string> found;

  bool null() override { return value(); }
  bool boolean(bool) override { return value(); }
  bool number_integer(number_integer_t) override { return value(); }
  bool number_unsigned(number_unsigned_t) override { return value(); }
  bool number_float(number_float_t, const string_t&) override { return value(); }
  bool string(string_t&) override { return value(); }
  bool binary(binary_t&) override { return value(); }
  bool start_object(std::size_t) override {
    // The name comes from the key read just before this container; for the root it is still empty.
    frames_.push_back({true, {}, pending_key_});
    return true;
  }
  bool key(string_t& k) override {
    auto& f = frames_.back();
    // insert() reports false when this object already has the key. Each frame has its own set, so
    // the same key in two different objects is no duplicate.
    if (!f.keys.insert(k).second && !found) found = path() + k;
    pending_key_ = k;
    return true;
  }
  bool end_object() override {
    frames_.pop_back();
    return value();
  }
  bool start_array(std::size_t) override {
    frames_.push_back({false, {}, pending_key_});
    return true;
  }
  bool end_array() override {
    frames_.pop_back();
    return value();
  }
  // Returning false ends the parse; a duplicate found before the bad input is still reported.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  struct Frame {
    bool object;
    std::set<std::string> keys;
    std::string name;  // key under which this container sits
  };
  // Returning true tells the parser to go on; scalar values need no other handling.
  bool value() { return true; }
  std::string path() const {
    std::string p;
    // Starts at 1 because the root container has no name. Inside the object under "labels" this
    // gives "labels/", to which key() adds the repeated key.
    for (std::size_t i = 1; i < frames_.size(); ++i) p += frames_[i].name + "/";
    return p;
  }
  // The containers open at this point of the parse, outermost first.
  std::vector<Frame> frames_;
  std::string pending_key_;
};

constexpr std::string_view kChannelPrefix = "__CHANNEL__:";

}  // namespace

std::optional<std::string> first_duplicate_key(std::string_view json_text) {
  DuplicateFinder finder;
  // The final false turns off strict mode, so text after the first complete JSON value is not an
  // error.
  Json::sax_parse(json_text.begin(), json_text.end(), &finder, nlohmann::detail::input_format_t::json, false);
  return finder.found;
}

Args::Args(std::string_view command, const Json* payload, std::string_view json_text)
    : command_(command), payload_(payload), json_text_(json_text) {}

framework::Error Args::missing(std::string_view key) const {
  return framework::make_error(fmt::format("invalid args `{}` for command `{}`: command {} missing required key {}",
                                           key, command_, command_, key));
}

framework::Error Args::invalid(std::string_view key, const std::string& detail) const {
  return framework::make_error(fmt::format("invalid args `{}` for command `{}`: {}", key, command_, detail));
}

// Callers test two levels: the Result for an error, then the pointer for absence. A key present
// with JSON null gives a non-null pointer, which is how required readers report a wrong type
// rather than a missing key.
Result<const Json*> Args::lookup(std::string_view key) const {
  if (!payload_)
    return framework::make_error(
        fmt::format("invalid args `{}` for command `{}`: command {} expected a value for key {} but the IPC call used "
                    "a bytes payload",
                    key, command_, command_, key));
  // A payload that is JSON but no object has no keys, so each key counts as absent.
  if (!payload_->is_object()) return static_cast<const Json*>(nullptr);
  auto it = payload_->find(std::string(key));
  if (it == payload_->end()) return static_cast<const Json*>(nullptr);
  // The pointer leads into the caller's payload, so it is good only while that payload lives
  // unchanged.
  return &*it;
}

Result<std::string> Args::text(std::string_view key) const {
  auto v = lookup(key);
  if (!v) return framework::make_error(v.error());
  if (!*v) return missing(key);
  // A null value lands here and reads "invalid type: null, expected a string".
  if (!(*v)->is_string()) return invalid(key, "invalid type: " + describe_unexpected(**v) + ", expected a string");
  return (*v)->get<std::string>();
}

Result<std::optional<std::string>> Args::opt_text(std::string_view key) const {
  auto v = lookup(key);
  if (!v) return framework::make_error(v.error());
  // Absent and null both give an empty optional; an empty string is a value and is returned as
  // one.
  if (!*v || (*v)->is_null()) return std::optional<std::string>();
  if (!(*v)->is_string()) return invalid(key, "invalid type: " + describe_unexpected(**v) + ", expected a string");
  return std::optional<std::string>((*v)->get<std::string>());
}

Result<bool> Args::boolean(std::string_view key) const {
  auto v = lookup(key);
  if (!v) return framework::make_error(v.error());
  if (!*v) return missing(key);
  if (!(*v)->is_boolean()) return invalid(key, "invalid type: " + describe_unexpected(**v) + ", expected a boolean");
  return (*v)->get<bool>();
}

Result<std::uint64_t> Args::unsigned_in_range(std::string_view key, std::uint64_t max,
                                              std::string_view type_name) const {
  auto v = lookup(key);
  if (!v) return framework::make_error(v.error());
  if (!*v) return missing(key);
  const Json& j = **v;
  // This test must come first, because is_number_integer() is also true for unsigned values, and
  // reading one above the signed 64-bit maximum as int64 would change it.
  if (j.is_number_unsigned()) {
    auto n = j.get<std::uint64_t>();
    // For u8, 255 passes and 300 gives "invalid value: integer `300`, expected u8".
    if (n > max) return invalid(key, fmt::format("invalid value: integer `{}`, expected {}", n, type_name));
    return n;
  }
  // Parsed negative numbers arrive here, and so can non-negative ones stored as signed by C++
  // code. The sign is tested before the cast, which would otherwise turn -1 into a huge value.
  if (j.is_number_integer()) {
    auto n = j.get<std::int64_t>();
    if (n < 0 || static_cast<std::uint64_t>(n) > max)
      return invalid(key, fmt::format("invalid value: integer `{}`, expected {}", n, type_name));
    return static_cast<std::uint64_t>(n);
  }
  // Floating point numbers are refused even when whole, so 1.0 is not accepted as 1.
  return invalid(key, "invalid type: " + describe_unexpected(j) + ", expected " + std::string(type_name));
}

Result<std::uint8_t> Args::u8(std::string_view key) const {
  auto r = unsigned_in_range(key, 0xFF, "u8");
  if (!r) return framework::make_error(r.error());
  // The cast loses nothing, since the range check has capped the value at 255.
  return static_cast<std::uint8_t>(*r);
}

Result<std::uint16_t> Args::u16(std::string_view key) const {
  auto r = unsigned_in_range(key, 0xFFFF, "u16");
  if (!r) return framework::make_error(r.error());
  return static_cast<std::uint16_t>(*r);
}

Result<std::uint32_t> Args::u32(std::string_view key) const {
  auto r = unsigned_in_range(key, 0xFFFFFFFFull, "u32");
  if (!r) return framework::make_error(r.error());
  return static_cast<std::uint32_t>(*r);
}

Result<std::optional<std::uint8_t>> Args::opt_u8(std::string_view key) const {
  auto v = lookup(key);
  if (!v) return framework::make_error(v.error());
  // Absence and null are settled here because u8() treats both as errors; any other value goes
  // through its checks and error texts.
  if (!*v || (*v)->is_null()) return std::optional<std::uint8_t>();
  auto r = u8(key);
  if (!r) return framework::make_error(r.error());
  return std::optional<std::uint8_t>(*r);
}

Result<std::optional<std::uint32_t>> Args::opt_u32(std::string_view key) const {
  auto v = lookup(key);
  if (!v) return framework::make_error(v.error());
  if (!*v || (*v)->is_null()) return std::optional<std::uint32_t>();
  auto r = u32(key);
  if (!r) return framework::make_error(r.error());
  return std::optional<std::uint32_t>(*r);
}

Result<double> Args::f64(std::string_view key) const {
  auto v = lookup(key);
  if (!v) return framework::make_error(v.error());
  if (!*v) return missing(key);
  // Integers are accepted too and converted to double, so those beyond 2^53 may be rounded.
  if (!(*v)->is_number()) return invalid(key, "invalid type: " + describe_unexpected(**v) + ", expected f64");
  return (*v)->get<double>();
}

Result<std::uint32_t> Args::channel(std::string_view key) const {
  auto t = text(key);
  if (!t) return framework::make_error(t.error());
  const std::string& s = *t;
  // Both ways to fail, a wrong prefix and a bad number, share this text, which quotes the whole
  // string received.
  auto bad = [&] {
    return invalid(
        key, fmt::format("invalid channel value `{}`, expected a string in the `{}ID` format", s, kChannelPrefix));
  };
  // The size test uses <= so that the prefix with no ID after it is refused.
  if (s.size() <= kChannelPrefix.size() || s.compare(0, kChannelPrefix.size(), kChannelPrefix) != 0) return bad();
  std::uint32_t id = 0;
  const char* first = s.data() + kChannelPrefix.size();
  const char* last = s.data() + s.size();
  auto [ptr, ec] = std::from_chars(first, last, id);
  // The ID must be decimal digits to the end and fit 32 bits: "__CHANNEL__:42" gives 42, while
  // "__CHANNEL__:42x" and "__CHANNEL__:4294967296" are refused.
  if (ec != std::errc() || ptr != last) return bad();
  return id;
}

Result<ShellLabels> Args::labels(std::string_view key) const {
  auto v = lookup(key);
  if (!v) return framework::make_error(v.error());
  if (!*v) return missing(key);
  const Json& j = **v;
  // Filled in the order of kShellLabelFields, which must match the member order of ShellLabels for
  // the return below to put each word in its place.
  std::array<std::string, 6> out;
  // The array form is positional: element 0 is open and element 5 is window, with exactly six
  // required.
  if (j.is_array()) {
    if (j.size() < 6)
      return invalid(key, fmt::format("invalid length {}, expected struct ShellLabels with 6 elements", j.size()));
    if (j.size() > 6) return invalid(key, fmt::format("invalid length {}, expected fewer elements in array", j.size()));
    for (std::size_t i = 0; i < 6; ++i) {
      if (!j[i].is_string()) return invalid(key, "invalid type: " + describe_unexpected(j[i]) + ", expected a string");
      out[i] = j[i].get<std::string>();
    }
  } else if (j.is_object()) {
    // Without the source text this check is skipped, since the parsed object holds one value per
    // key.
    if (!json_text_.empty()) {
      if (auto dup = first_duplicate_key(json_text_)) {
        const std::string prefix = std::string(key) + "/";
        // Accepts only a key directly inside this argument: for "labels", "labels/open" passes,
        // but "labels/x/open" has a further slash and is left alone.
        if (dup->compare(0, prefix.size(), prefix) == 0 && dup->find('/', prefix.size()) == std::string::npos) {
          const std::string field = dup->substr(prefix.size());
          // Only the six known fields count; a repeated unknown key is ignored, as unknown keys
          // are elsewhere.
          for (auto f : kShellLabelFields)
            if (f == field) return invalid(key, fmt::format("duplicate field `{}`", field));
        }
      }
    }
    for (std::size_t i = 0; i < 6; ++i) {
      auto it = j.find(std::string(kShellLabelFields[i]));
      // Fields are checked in declared order, so when several are missing the first in that order
      // is named. Null doesn't count as missing; it fails the string test below.
      if (it == j.end()) return invalid(key, fmt::format("missing field `{}`", kShellLabelFields[i]));
      if (!it->is_string()) return invalid(key, "invalid type: " + describe_unexpected(*it) + ", expected a string");
      out[i] = it->get<std::string>();
    }
  } else {
    return invalid(key, "invalid type: " + describe_unexpected(j) + ", expected struct ShellLabels");
  }
  return ShellLabels{out[0], out[1], out[2], out[3], out[4], out[5]};
}

}  // namespace app_lib::commands
