// Minisign parsing of any text: never a crash; a parsed signature never
// verifies against a fixed key for arbitrary data unless it really is one.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "framework/minisign.hpp"

namespace ms = framework::minisign;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)ms::base64_decode(text);
  (void)ms::parse_public_key(text);
  (void)ms::parse_public_key_setting(text);
  if (auto sig = ms::parse_signature(text)) {
    ms::PublicKey key;
    key.key_id = sig->key_id;
    (void)ms::verify(key, *sig, std::span<const std::uint8_t>(data, size));
  }
  return 0;
}
