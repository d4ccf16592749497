/*
 * Looks up, unpacks and types the embedded files of the web application. A request path is decoded
 * and turned into a short list of candidate keys, each tried by binary search in the sorted table.
 * The first one that exists and decompresses is served, with a content type taken from its bytes
 * or its extension. The table is only read, and each served body is a fresh copy owned by the
 * caller.
 */
#include "framework/assets.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>

#include <brotli/decode.h>

namespace framework {

std::optional<std::span<const std::uint8_t>> AssetTable::get(std::string_view key) const {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), key,
                             [](const AssetEntry& e, std::string_view k) { return e.key < k; });
  // The search gives the first key not less than the wanted one, which may be a different key.
  // With "/a.js" and "/b.js" in the table, "/aa.js" lands on "/b.js" and must be turned down here.
  if (it == entries_.end() || it->key != key) return std::nullopt;
  return it->compressed;
}

std::optional<std::vector<std::uint8_t>> AssetTable::get_decompressed(std::string_view key) const {
  auto compressed = get(key);
  if (!compressed) return std::nullopt;
  BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!st) return std::nullopt;
  std::vector<std::uint8_t> out;
  // A guess that saves reallocations, not a limit: 10,000 compressed bytes reserve 31,024, and the
  // vector still grows beyond that.
  out.reserve(compressed->size() * 3 + 1024);
  std::size_t avail_in = compressed->size();
  const std::uint8_t* next_in = compressed->data();
  BrotliDecoderResult r = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  std::array<std::uint8_t, 65536> buf;
  // Each pass drains at most 64 KiB, so 200,000 bytes of output take at least four passes. The
  // starting value of r makes the first pass run. Input that ends early asks for more input, which
  // leaves the loop and counts as failure below.
  while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    std::size_t avail_out = buf.size();
    std::uint8_t* next_out = buf.data();
    r = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.insert(out.end(), buf.data(), next_out);
  }
  BrotliDecoderDestroyInstance(st);
  if (r != BROTLI_DECODER_RESULT_SUCCESS) return std::nullopt;
  return out;
}

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Replaces every ill-formed UTF-8 sequence with U+FFFD.
std::string sanitize_utf8(const std::string& in) {
  std::string out;
  out.reserve(in.size());
  const auto* s = reinterpret_cast<const unsigned char*>(in.data());
  std::size_t i = 0, n = in.size();
  while (i < n) {
    unsigned char c = s[i];
    std::size_t len = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    }
    // A stray continuation byte or a lead byte of 0xF8 and up leaves len at 0 and fails here, as
    // does a sequence cut off by the end of the text.
    bool ok = len != 0 && i + len <= n;
    for (std::size_t k = 1; ok && k < len; ++k) {
      if ((s[i + k] & 0xC0) != 0x80)
        ok = false;
      else
        cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    if (ok) {
      // Refuses overlong forms, surrogates and values past U+10FFFF. C0 AF decodes to 0x2F, which
      // fits in one byte, so its two-byte form is rejected.
      if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
          (cp >= 0xD800 && cp <= 0xDFFF))
        ok = false;
    }
    if (!ok) {
      out += "\xEF\xBF\xBD";
      // Steps over one byte, not the assumed length, so valid text after a broken lead survives:
      // E2 41 gives U+FFFD and then "A".
      ++i;
      continue;
    }
    out.append(in, i, len);
    i += len;
  }
  return out;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool starts(std::span<const std::uint8_t> b, std::string_view sig) {
  return b.size() >= sig.size() && std::memcmp(b.data(), sig.data(), sig.size()) == 0;
}

std::string mime_from_extension(std::string_view key) {
  static constexpr std::pair<std::string_view, std::string_view> table[] = {
      {".html", "text/html"},
      {".htm", "text/html"},
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".css", "text/css"},
      {".json", "application/json"},
      {".txt", "text/plain"},
      {".svg", "image/svg+xml"},
      {".wasm", "application/wasm"},
      {".woff2", "application/font-woff"},
      {".woff", "application/font-woff"},
      {".mp3", "audio/mpeg"},
      {".png", "image/png"},
      {".ico", "image/vnd.microsoft.icon"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".map", "application/json"},
      {".webmanifest", "application/manifest+json"},
  };
  // The match is case-sensitive, and an unlisted extension gets the generic binary type.
  for (const auto& [ext, mime] : table)
    if (ends_with(key, ext)) return std::string(mime);
  return "application/octet-stream";
}

std::string mime_from_signature(std::span<const std::uint8_t> b) {
  if (starts(b, "\x89PNG\r\n\x1a\n")) return "image/png";
  // The explicit length is needed because the signature starts with a zero byte, where a plain
  // literal would end.
  if (starts(b, std::string_view("\0asm", 4))) return "application/wasm";
  if (starts(b, "wOF2") || starts(b, "wOFF")) return "application/font-woff";
  // The second test wants eleven set bits in a row. JPEG's FF D8 does not pass, since D8 & E0 is
  // C0, so it reaches its own test below.
  if (starts(b, "ID3") || (b.size() >= 2 && b[0] == 0xFF && (b[1] & 0xE0) == 0xE0)) return "audio/mpeg";
  if (starts(b, std::string_view("\0\0\1\0", 4))) return "image/vnd.microsoft.icon";
  if (starts(b, "GIF87a") || starts(b, "GIF89a")) return "image/gif";
  if (starts(b, "\xFF\xD8\xFF")) return "image/jpeg";
  // HTML documents, after leading white space.
  std::size_t i = 0;
  while (i < b.size() && (b[i] == ' ' || b[i] == '\t' || b[i] == '\r' || b[i] == '\n')) ++i;
  auto rest = b.subspan(i);
  auto starts_ci = [&](std::string_view sig) {
    if (rest.size() < sig.size()) return false;
    for (std::size_t k = 0; k < sig.size(); ++k)
      if (std::tolower(rest[k]) != std::tolower(static_cast<unsigned char>(sig[k]))) return false;
    return true;
  };
  if (starts_ci("<!doctype html") || starts_ci("<html")) return "text/html";
  return {};
}

}  // namespace

std::string percent_decode_path(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (std::size_t i = 0; i < path.size(); ++i) {
    // Both digits must be present: "%41" becomes "A", while a trailing "%4" or a "%2G" is copied
    // as it stands. Decoded output is not scanned again, so "%2541" ends as "%41".
    if (path[i] == '%' && i + 2 < path.size()) {
      int hi = hex_value(path[i + 1]), lo = hex_value(path[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(path[i]);
  }
  // Checked after decoding because one character may span several escapes, such as "%C3%A9".
  return sanitize_utf8(out);
}

std::string asset_mime_type(std::string_view key, std::span<const std::uint8_t> body) {
  if (!ends_with(key, ".svg")) {
    std::string sniffed = mime_from_signature(body);
    if (!sniffed.empty()) return sniffed;
  }
  return mime_from_extension(key);
}

std::optional<ServedAsset> AssetTable::serve(std::string_view url_path) const {
  std::string_view p = url_path;
  if (!p.empty() && p.back() == '/') p.remove_suffix(1);
  std::string path = percent_decode_path(p);
  if (!path.empty() && path.front() == '/') path.erase(0, 1);
  if (path.empty()) path = "index.html";

  // "/docs/" has become "docs" by now and tries "/docs", "/docs.html", "/docs/index.html" and then
  // the boot page. A bare "/" becomes "index.html" and matches at once if that page exists.
  const std::string candidates[] = {"/" + path, "/" + path + ".html", "/" + path + "/index.html", "/index.html"};
  for (const auto& key : candidates) {
    if (!get(key)) continue;
    auto body = get_decompressed(key);
    // A file that fails to decompress is passed over like a missing one.
    if (!body) continue;
    ServedAsset served;
    // The type is worked out before the body is moved out below.
    served.mime = asset_mime_type(key, *body);
    served.key = key;
    served.body = std::move(*body);
    return served;
  }
  return std::nullopt;
}

}  // namespace framework
