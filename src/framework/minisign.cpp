/*
 * Parses minisign key and signature texts into fixed-size fields and checks data against them with
 * OpenSSL. Both parsers split the text into lines, check the line count and comment prefixes, then
 * decode each base64 line to an exact length before copying from fixed offsets. verify() takes the
 * parsed results and runs two Ed25519 checks with the same key, one over the data or its digest
 * and one over the signature plus trusted comment. Failures travel as error results, and the first
 * one ends the work.
 */
#include "framework/minisign.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace framework::minisign {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

// Splits into lines on "\n" (a "\r" before it is dropped). A final newline
// does not open an empty line.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto nl = text.find('\n');
    auto line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    // Must come before the remove_prefix: npos + 1 wraps to 0, so nothing would be removed and the
    // loop would not end.
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Decodes one base64 line and insists on its length, which lets the callers index and copy at
// fixed offsets without further bounds checks. `what` prefixes the error text.
Result<std::vector<std::uint8_t>> decode_exact(std::string_view text, std::size_t size, const char* what) {
  auto bytes = base64_decode(text);
  if (!bytes) return make_error(std::string(what) + ": " + bytes.error());
  if (bytes->size() != size)
    return make_error(std::string(what) + ": expected " + std::to_string(size) + " bytes, got " +
                      std::to_string(bytes->size()));
  return bytes;
}

bool ed25519_verify(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t> sig,
                    std::span<const std::uint8_t> msg) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()), &EVP_PKEY_free);
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  // The digest argument stays null because Ed25519 does its own hashing; OpenSSL accepts it only
  // through the one-shot EVP_DigestVerify, not through update calls.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  // Compare with 1 exactly: a mismatch gives 0, but other errors may give a negative number, which
  // would count as true.
  return EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), msg.data(), msg.size()) == 1;
}

Result<std::array<std::uint8_t, 64>> blake2b512(std::span<const std::uint8_t> data) {
  std::array<std::uint8_t, 64> out{};
  unsigned len = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_blake2b512(), nullptr) != 1 || len != 64)
    return make_error("BLAKE2b-512 unavailable");
  return out;
}

std::string hex_id(const KeyId& id) {
  // minisign prints key ids as the little-endian 64-bit number in upper-case hex
  static const char* digits = "0123456789ABCDEF";
  std::string s;
  // Walks from the last byte to the first: the id bytes 01 02 03 04 05 06 07 08 print as
  // 0807060504030201. The index is signed so that the loop can end below zero.
  for (int i = 7; i >= 0; --i) {
    s += digits[id[static_cast<std::size_t>(i)] >> 4];
    s += digits[id[static_cast<std::size_t>(i)] & 15];
  }
  return s;
}

}  // namespace

Result<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  if (text.empty()) return make_error("empty base64 text");
  if (text.size() % 4 != 0) return make_error("base64 length is not a multiple of 4");
  std::size_t pad = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool alpha =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
    if (c == '=') {
      // Padding may stand only in the last two positions, 6 and 7 of an 8-character text. A letter
      // after a "=", as in "AB=C", falls to the pad > 0 test below.
      if (i + 2 < text.size()) return make_error("misplaced base64 padding");
      ++pad;
    } else if (!alpha || pad > 0) {
      return make_error("invalid base64 character");
    }
  }
  // EVP_DecodeBlock writes three bytes for every four characters and counts padding as zero bytes.
  // "TQ==" therefore returns 3, and taking off the two pads leaves the single byte "M".
  std::vector<std::uint8_t> out(text.size() / 4 * 3);
  const int n =
      EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return make_error("invalid base64 text");
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

Result<PublicKey> parse_public_key(std::string_view file_text) {
  auto lines = split_lines(file_text);
  if (lines.size() != 2) return make_error("public key: expected 2 lines");
  if (!starts_with(lines[0], kUntrusted)) return make_error("public key: missing untrusted comment");
  auto raw = decode_exact(lines[1], 42, "public key");
  if (!raw) return make_error(raw.error());
  // Layout of the 42 bytes: 2 for the algorithm, 8 for the key id, 32 for the key.
  if ((*raw)[0] != 'E' || (*raw)[1] != 'd') return make_error("public key: unsupported algorithm");
  PublicKey key;
  std::copy_n(raw->begin() + 2, 8, key.key_id.begin());
  std::copy_n(raw->begin() + 10, 32, key.key.begin());
  return key;
}

// Two layers of base64 come off here: this one yields the file text, and parse_public_key decodes
// the key line inside it.
Result<PublicKey> parse_public_key_setting(std::string_view base64_text) {
  auto file = base64_decode(base64_text);
  if (!file) return make_error("public key setting: " + file.error());
  return parse_public_key(std::string_view(reinterpret_cast<const char*>(file->data()), file->size()));
}

Result<Signature> parse_signature(std::string_view file_text) {
  auto lines = split_lines(file_text);
  if (lines.size() != 4) return make_error("signature: expected 4 lines");
  if (!starts_with(lines[0], kUntrusted)) return make_error("signature: missing untrusted comment");
  if (!starts_with(lines[2], kTrusted)) return make_error("signature: missing trusted comment");
  auto raw = decode_exact(lines[1], 74, "signature");
  if (!raw) return make_error(raw.error());
  Signature sig;
  // Layout of the 74 bytes: 2 for the algorithm, 8 for the key id, 64 for the signature. "Ed"
  // signs the data itself, "ED" its digest, and the case of the second letter is the only
  // difference.
  if ((*raw)[0] != 'E') return make_error("signature: unsupported algorithm");
  if ((*raw)[1] == 'D')
    sig.prehashed = true;
  else if ((*raw)[1] != 'd')
    return make_error("signature: unsupported algorithm");
  std::copy_n(raw->begin() + 2, 8, sig.key_id.begin());
  std::copy_n(raw->begin() + 10, 64, sig.signature.begin());
  // The prefix is cut off because the global signature covers only the text after it.
  sig.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  auto global = decode_exact(lines[3], 64, "global signature");
  if (!global) return make_error(global.error());
  std::copy(global->begin(), global->end(), sig.global_signature.begin());
  return sig;
}

Result<void> verify(const PublicKey& key, const Signature& sig, std::span<const std::uint8_t> data) {
  // Comparing ids first gives a readable error for the wrong key; a matching id proves nothing by
  // itself, and the checks below still decide.
  if (key.key_id != sig.key_id)
    return make_error("signature made by key " + hex_id(sig.key_id) + ", expected key " + hex_id(key.key_id));
  // Declared outside the branch because `message` may point into it until the check is done.
  std::array<std::uint8_t, 64> digest{};
  std::span<const std::uint8_t> message = data;
  if (sig.prehashed) {
    auto h = blake2b512(data);
    if (!h) return make_error(h.error());
    digest = *h;
    message = digest;
  }
  if (!ed25519_verify(key.key, sig.signature, message)) return make_error("signature verification failed");
  // The signed bytes are the 64 signature bytes followed directly by the comment, which ties the
  // comment to this one signature.
  std::vector<std::uint8_t> global_message(sig.signature.begin(), sig.signature.end());
  global_message.insert(global_message.end(), sig.trusted_comment.begin(), sig.trusted_comment.end());
  if (!ed25519_verify(key.key, sig.global_signature, global_message))
    return make_error("trusted comment verification failed");
  return {};
}

}  // namespace framework::minisign
