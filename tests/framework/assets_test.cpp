/*
 * Exercises the embedded asset table and the two helpers that serving depends on. The tests read
 * one table of seven known files: first by exact key, then through serve, which maps a request
 * path to a key, a content type and a body. Percent decoding and content type detection are also
 * called directly, with inputs the table doesn't hold.
 */
#include <gtest/gtest.h>

#include <string>

#include "framework/assets.hpp"

const framework::AssetTable& test_assets();

namespace {

std::string body(const framework::ServedAsset& a) { return std::string(a.body.begin(), a.body.end()); }

TEST(Assets, TableHoldsEveryFileCompressedAndRoundTrips) {
  const auto& t = test_assets();
  EXPECT_EQ(t.size(), 7u);
  // This lookup returns the original bytes, so comparing them with the source text proves that
  // compression lost nothing.
  auto js = t.get_decompressed("/assets/index-Ab12Cd34.js");
  ASSERT_TRUE(js);
  EXPECT_EQ(std::string(js->begin(), js->end()), "export const x = 1;\n");
  EXPECT_TRUE(t.get("/index.html"));
  EXPECT_FALSE(t.get("/INDEX.html"));
  EXPECT_FALSE(t.get("index.html"));  // keys carry the leading slash
  // One script hash per JavaScript file, in the sha256-<base64> form.
  ASSERT_EQ(t.csp_hashes().size(), 1u);
  EXPECT_EQ(t.csp_hashes()[0].substr(0, 7), "sha256-");
  // A SHA-256 digest is 32 bytes, and base64 turns that into 4 * ceil(32 / 3) = 44 characters
  // after the seven of the prefix.
  EXPECT_EQ(t.csp_hashes()[0].size(), 7u + 44u);
}

// One request path with the table key and content type it must resolve to.
struct ServeCase {
  const char* path;
  const char* key;
  const char* mime;
};

TEST(Assets, ServingRuleFindsFilesRoutesAndFallsBackToTheBootPage) {
  // The key shows which rule answered. A path without a file still succeeds, with the boot page's
  // key, so a page reload on a client-side route works.
  const ServeCase cases[] = {
      {"/", "/index.html", "text/html"},
      {"", "/index.html", "text/html"},
      {"/assets/index-Ab12Cd34.js", "/assets/index-Ab12Cd34.js", "text/javascript"},
      {"/assets/rnnoise-lVVwgm0Y.wasm", "/assets/rnnoise-lVVwgm0Y.wasm", "application/wasm"},
      {"/favicon.svg", "/favicon.svg", "image/svg+xml"},
      {"/sounds/ring.mp3", "/sounds/ring.mp3", "audio/mpeg"},
      {"/with%20space.txt", "/with space.txt", "text/plain"},
      {"/settings", "/settings.html", "text/html"},               // path + ".html"
      {"/settings/voice", "/index.html", "text/html"},            // a route, not a file
      {"/ASSETS/index-Ab12Cd34.js", "/index.html", "text/html"},  // keys are case-exact
      {"/assets/", "/index.html", "text/html"},
      {"/%ff%fe", "/index.html", "text/html"},  // invalid UTF-8 after decoding
  };
  for (const auto& c : cases) {
    auto served = test_assets().serve(c.path);
    // Stops at the first path that gives nothing, because the lines below dereference the result.
    ASSERT_TRUE(served) << c.path;
    EXPECT_EQ(served->key, c.key) << c.path;
    EXPECT_EQ(served->mime, c.mime) << c.path;
  }
  // The body arrives decompressed, under the decoded name.
  EXPECT_EQ(body(*test_assets().serve("/with%20space.txt")), "spaced");
}

TEST(Assets, PercentDecodingReplacesInvalidUtf8) {
  EXPECT_EQ(framework::percent_decode_path("/a%20b"), "/a b");
  // Three escapes form one valid UTF-8 character and are kept as they are.
  EXPECT_EQ(framework::percent_decode_path("/%E2%9C%93"), "/\xE2\x9C\x93");
  // A lone 0xFF is not UTF-8 and becomes U+FFFD, whose encoding is EF BF BD.
  EXPECT_EQ(framework::percent_decode_path("/%ff"), "/\xEF\xBF\xBD");
  // Escapes with non-hex digits or too few of them are copied through literally instead of being
  // refused.
  EXPECT_EQ(framework::percent_decode_path("/%zz%4"), "/%zz%4");
}

TEST(Assets, ContentTypeComesFromSignatureBeforeExtension) {
  // The leading bytes win over the unrelated .bin extension.
  const std::uint8_t png[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0};
  EXPECT_EQ(framework::asset_mime_type("/x.bin", png), "image/png");
  const std::uint8_t ico[] = {0, 0, 1, 0, 1};
  EXPECT_EQ(framework::asset_mime_type("/favicon.ico", ico), "image/vnd.microsoft.icon");
  const std::uint8_t woff2[] = {'w', 'O', 'F', '2', 0};
  EXPECT_EQ(framework::asset_mime_type("/a.woff2", woff2), "application/font-woff");
  // These bytes carry no signature, so the extension decides.
  const std::uint8_t json[] = {'{', '}'};
  EXPECT_EQ(framework::asset_mime_type("/staticwebapp.config.json", json), "application/json");
  // The .svg extension holds even when the content begins like HTML.
  const std::uint8_t svg_html[] = {'<', 'h', 't', 'm', 'l', '>'};
  EXPECT_EQ(framework::asset_mime_type("/x.svg", svg_html), "image/svg+xml");
}

}  // namespace
