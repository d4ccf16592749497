// Test helper: an Ed25519 key made with OpenSSL that writes minisign public
// keys and signatures, so tests need no minisign binary.
#pragma once

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace testing_minisign {

// EVP_EncodeBlock writes a closing NUL after the text, hence the extra byte; its return value
// leaves that byte out, and resize drops it. For 42 bytes the buffer is 57 long and the result 56.
inline std::string b64(std::span<const std::uint8_t> bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}
inline std::string b64(std::string_view s) {
  return b64(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}

// Holds a fresh random key pair for its lifetime, so keys and signatures differ from run to run.
// The key id is chosen by the caller and not derived from the key, which lets a test give two
// different keys the same id. The owned key makes the class movable but not copyable.
class Signer {
 public:
  explicit Signer(std::array<std::uint8_t, 8> key_id = {1, 2, 3, 4, 5, 6, 7, 8}) : key_id_(key_id) {
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr),
                                                                    &EVP_PKEY_CTX_free);
    EVP_PKEY* k = nullptr;
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &k) != 1)
      throw std::runtime_error("ed25519 keygen failed");
    // Ownership is taken only after generation has succeeded.
    key_.reset(k);
  }

  std::array<std::uint8_t, 32> raw_public() const {
    std::array<std::uint8_t, 32> pk{};
    std::size_t len = pk.size();
    EVP_PKEY_get_raw_public_key(key_.get(), pk.data(), &len);
    return pk;
  }

  std::string public_key_file() const {
    // The key block is 2 algorithm bytes, 8 of key id and 32 of key, 42 in all. The marker is "Ed"
    // whichever mode the signatures use.
    std::vector<std::uint8_t> raw = {'E', 'd'};
    raw.insert(raw.end(), key_id_.begin(), key_id_.end());
    auto pk = raw_public();
    raw.insert(raw.end(), pk.begin(), pk.end());
    return "untrusted comment: minisign public key\n" + b64(raw) + "\n";
  }
  // The form the configuration holds.
  std::string public_key_setting() const { return b64(public_key_file()); }

  // Signs the message exactly as given; any prehashing has been done by the caller. The digest
  // argument is null because Ed25519 does its own hashing, and OpenSSL offers it only through the
  // one-shot call.
  std::vector<std::uint8_t> ed25519(std::span<const std::uint8_t> msg) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    std::vector<std::uint8_t> sig(64);
    std::size_t len = sig.size();
    if (EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get()) != 1 ||
        EVP_DigestSign(ctx.get(), sig.data(), &len, msg.data(), msg.size()) != 1)
      throw std::runtime_error("ed25519 sign failed");
    return sig;
  }

  // A signature file; `prehashed` chooses "ED" (BLAKE2b-512 of the data) over "Ed".
  std::string sign(std::span<const std::uint8_t> data, bool prehashed = true,
                   std::string trusted_comment = "timestamp:1800000000\tfile:package.tar.gz") const {
    std::vector<std::uint8_t> msg(data.begin(), data.end());
    if (prehashed) {
      // BLAKE2b-512 yields 64 bytes, and this digest then replaces the data as the signed message.
      msg.assign(64, 0);
      unsigned len = 0;
      EVP_Digest(data.data(), data.size(), msg.data(), &len, EVP_blake2b512(), nullptr);
    }
    auto sig = ed25519(msg);
    // The second letter tells the verifier whether to hash the data first, so it must match the
    // branch above.
    std::vector<std::uint8_t> raw = {'E', static_cast<std::uint8_t>(prehashed ? 'D' : 'd')};
    raw.insert(raw.end(), key_id_.begin(), key_id_.end());
    // With the 64-byte signature the block comes to 2 + 8 + 64 = 74 bytes.
    raw.insert(raw.end(), sig.begin(), sig.end());
    // The second signature covers the first one followed by the comment text without its "trusted
    // comment: " label. This binds the comment to this signature, so neither can be exchanged
    // alone.
    std::vector<std::uint8_t> global_msg(sig);
    global_msg.insert(global_msg.end(), trusted_comment.begin(), trusted_comment.end());
    auto global = ed25519(global_msg);
    return "untrusted comment: signature from minisign secret key\n" + b64(raw) +
           "\ntrusted comment: " + trusted_comment + "\n" + b64(global) + "\n";
  }
  // For text data; the trusted comment keeps its default.
  std::string sign(std::string_view data, bool prehashed = true) const {
    return sign(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()),
                prehashed);
  }

 private:
  std::array<std::uint8_t, 8> key_id_;
  // Starts out null with its deleter in place, so the constructor only has to hand over the key.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_{nullptr, &EVP_PKEY_free};
};

}  // namespace testing_minisign
