// Argument decoding of page commands: any payload text, every reader, never a
// crash; an accepted value always satisfies its type's bounds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "commands/args.hpp"

using app_lib::commands::Args;
using app_lib::commands::Json;

// The low bit of the first byte picks the key, and the rest is the JSON text. Text that does not
// parse comes back as a discarded value instead of an exception, and the run ends there.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string key = (data[0] & 1) ? "labels" : "value";
  std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  Json payload = Json::parse(text, nullptr, false);
  if (payload.is_discarded()) return 0;
  Args args("cmd", &payload, text);
  (void)args.text(key);
  (void)args.opt_text(key);
  (void)args.boolean(key);
  // Indexing a payload that is not an object could throw, so that is tested first.
  if (auto v = args.u16(key); v && payload.is_object()) {
    const Json& j = payload[key];
    if (!j.is_number_integer() || j.get<std::int64_t>() < 0 || j.get<std::int64_t>() > 65535) std::abort();
  }
  (void)args.u8(key);
  (void)args.u32(key);
  (void)args.opt_u8(key);
  (void)args.opt_u32(key);
  (void)args.f64(key);
  // rfind with position 0 matches only at the start, so this is a prefix test.
  if (auto ch = args.channel(key); ch) {
    if (payload[key].get<std::string>().rfind("__CHANNEL__:", 0) != 0) std::abort();
  }
  (void)args.labels(key);
  (void)app_lib::commands::first_duplicate_key(text);
  return 0;
}
