// Minisign public keys and signatures: parsing and verification (Ed25519
// through OpenSSL). Both the package signature and the global signature over
// the signature and its trusted comment must verify.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "framework/result.hpp"

namespace framework::minisign {

using KeyId = std::array<std::uint8_t, 8>;

struct PublicKey {
  KeyId key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct Signature {
  bool prehashed = false;  // "ED": the signed message is BLAKE2b-512 of the data
  KeyId key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<std::uint8_t, 64> global_signature{};
};

// Strict standard-alphabet base64 with padding; anything else is an error.
Result<std::vector<std::uint8_t>> base64_decode(std::string_view text);

// The two-line public-key file: an untrusted comment, then the key.
Result<PublicKey> parse_public_key(std::string_view file_text);
// The key as the configuration holds it: base64 of the whole public-key file.
Result<PublicKey> parse_public_key_setting(std::string_view base64_text);
// The four-line signature file.
Result<Signature> parse_signature(std::string_view file_text);

// Checks the key id, the signature over `data` and the global signature.
Result<void> verify(const PublicKey& key, const Signature& sig, std::span<const std::uint8_t> data);

}  // namespace framework::minisign
