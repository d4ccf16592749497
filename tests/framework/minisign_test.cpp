/*
 * Tests the minisign reader and verifier against files produced by Signer. Text goes through two
 * stages: parsing, which checks line count, labels, base64, lengths and algorithm, and verify,
 * which checks key id, data signature and global signature. Valid files must pass both stages in
 * both modes. The damaged ones are grouped by the stage that must refuse them, and each must give
 * its own reason.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "framework/minisign.hpp"
#include "minisign_signer.hpp"

namespace ms = framework::minisign;
using testing_minisign::b64;
using testing_minisign::Signer;

namespace {

// A view without a copy, so the string must outlive the span.
std::span<const std::uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Splits into lines without their newlines. Each line, the last included, must end in a newline,
// as in the files Signer writes; no empty entry follows the last one.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    auto nl = text.find('\n', start);
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

// Reverses lines_of by ending each line with a newline, so a test can split a file, change one
// line and rebuild it.
std::string join(const std::vector<std::string>& lines) {
  std::string s;
  for (const auto& l : lines) s += l + "\n";
  return s;
}

}  // namespace

TEST(Minisign, Base64IsStrict) {
  // The accepted rows cover one, two and no padding characters. The refused ones cover empty text,
  // a length that is no multiple of four, padding before the end or too much of it, a space, and
  // the '-' of the URL alphabet.
  struct {
    const char* in;
    const char* out;  // nullptr: refused
  } cases[] = {
      {"aGVsbG8=", "hello"}, {"aGVsbA==", "hell"},  {"aGVs", "hel"},       {"", nullptr},
      {"aGVsbG8", nullptr},  {"aGV=bG8=", nullptr}, {"aGVsbG=8", nullptr}, {"aGVs bG8=", nullptr},
      {"aGVs-G8=", nullptr}, {"a===", nullptr},     {"====", nullptr},
  };
  for (const auto& c : cases) {
    auto r = ms::base64_decode(c.in);
    if (!c.out) {
      EXPECT_FALSE(r) << c.in;
      continue;
    }
    ASSERT_TRUE(r) << c.in << ": " << r.error();
    EXPECT_EQ(std::string(r->begin(), r->end()), c.out);
  }
}

TEST(Minisign, ValidSignaturesVerifyInBothModes) {
  Signer signer;
  // The setting is base64 around the whole key file, so this call undoes both layers.
  auto key = ms::parse_public_key_setting(signer.public_key_setting());
  ASSERT_TRUE(key) << key.error();
  const std::string data = "package bytes\n\x00\x01\x02 end";
  for (bool prehashed : {true, false}) {
    auto sig = ms::parse_signature(signer.sign(data, prehashed));
    ASSERT_TRUE(sig) << sig.error();
    // The mode is read from the signature's algorithm bytes and later tells verify whether to hash
    // the data.
    EXPECT_EQ(sig->prehashed, prehashed);
    EXPECT_EQ(sig->trusted_comment, "timestamp:1800000000\tfile:package.tar.gz");
    auto ok = ms::verify(*key, *sig, bytes(data));
    EXPECT_TRUE(ok) << ok.error();
  }
  // CRLF line ends are accepted too.
  std::string crlf;
  for (auto& l : lines_of(signer.sign(data))) crlf += l + "\r\n";
  auto sig = ms::parse_signature(crlf);
  ASSERT_TRUE(sig) << sig.error();
  EXPECT_TRUE(ms::verify(*key, *sig, bytes(data)));
}

TEST(Minisign, TamperingIsRefused) {
  Signer signer;
  // Passes the key id check, so only the signature arithmetic can expose it.
  Signer other({1, 2, 3, 4, 5, 6, 7, 8});  // same key id, different key
  Signer other_id({9, 9, 9, 9, 9, 9, 9, 9});
  auto key = *ms::parse_public_key(signer.public_key_file());
  const std::string data(4096, 'x');
  std::string flipped = data;
  flipped[2000] = 'y';

  auto good = lines_of(signer.sign(data));
  auto forged_comment = good;
  // Lines count from 0: untrusted comment, signature, trusted comment, global signature. Changing
  // the third leaves the data signature valid, so the global one must catch it.
  forged_comment[2] = "trusted comment: timestamp:1900000000\tfile:package.tar.gz";
  auto raw = *ms::base64_decode(good[1]);
  // The verifier now checks the signature against the data itself, while it was made over the
  // hash, so it can't match.
  raw[1] = 'd';  // claims the legacy mode for a prehashed signature
  auto wrong_mode = good;
  wrong_mode[1] = b64(raw);
  auto other_global = good;
  // The global signature comes from the other key, while the data signature stays good.
  other_global[3] = lines_of(other.sign(data))[3];

  struct {
    const char* name;
    std::string sig_text;
    std::string data;
    const char* error;
  } cases[] = {
      {"one byte of the package changed", join(good), flipped, "signature verification failed"},
      {"truncated package", join(good), data.substr(0, 4095), "signature verification failed"},
      {"trusted comment changed", join(forged_comment), data, "trusted comment verification failed"},
      {"global signature of another key", join(other_global), data, "trusted comment verification failed"},
      {"algorithm byte changed", join(wrong_mode), data, "signature verification failed"},
      {"another key with the same id", other.sign(data), data, "signature verification failed"},
      {"another key id", other_id.sign(data), data, "signature made by key 0909090909090909"},
  };
  // Each of these texts is well formed and must parse, which puts the refusal in verify. The
  // expected message shows which of its checks was the one that failed.
  for (const auto& c : cases) {
    auto sig = ms::parse_signature(c.sig_text);
    ASSERT_TRUE(sig) << c.name << ": " << sig.error();
    auto r = ms::verify(key, *sig, bytes(c.data));
    ASSERT_FALSE(r) << c.name;
    EXPECT_NE(r.error().find(c.error), std::string::npos) << c.name << ": " << r.error();
  }
}

TEST(Minisign, MalformedFilesAreRefusedWithAReason) {
  Signer signer;
  auto sig = lines_of(signer.sign("data"));
  auto pk = lines_of(signer.public_key_file());
  // Takes the lines by value, so each case starts from the intact file and changes just one line.
  auto with = [](std::vector<std::string> lines, std::size_t i, std::string v) {
    lines[i] = std::move(v);
    return join(lines);
  };
  auto raw_sig = *ms::base64_decode(sig[1]);
  // Rewrites the two algorithm bytes and keeps the rest, so the block is still 74 bytes and only
  // the algorithm can be refused.
  auto alg = [&](char a, char b) {
    auto r = raw_sig;
    r[0] = static_cast<std::uint8_t>(a);
    r[1] = static_cast<std::uint8_t>(b);
    return with(sig, 1, b64(r));
  };
  auto raw_pk = *ms::base64_decode(pk[1]);
  // "ED" is valid on a signature but not on a key, which accepts only "Ed" here.
  raw_pk[1] = 'D';

  // The short rows are cut at a multiple of four characters, so they remain valid base64 and reach
  // the length check. Cutting the signature from 100 to 96 characters leaves 72 bytes instead of
  // 74, and the global signature from 88 to 84 leaves 63 instead of 64.
  struct {
    const char* name;
    std::string text;
    const char* error;
  } sig_cases[] = {
      {"empty", "", "expected 4 lines"},
      {"three lines", sig[0] + "\n" + sig[1] + "\n" + sig[2] + "\n", "expected 4 lines"},
      {"extra line", join(sig) + "x\n", "expected 4 lines"},
      {"no untrusted comment", with(sig, 0, "comment: x"), "missing untrusted comment"},
      {"no trusted comment", with(sig, 2, "trusted: x"), "missing trusted comment"},
      {"signature not base64", with(sig, 1, "!!!!"), "invalid base64"},
      {"signature short", with(sig, 1, sig[1].substr(0, 96)), "expected 74 bytes"},
      {"global signature short", with(sig, 3, sig[3].substr(0, 84)), "expected 64 bytes"},
      {"global signature missing", with(sig, 3, ""), "global signature: empty"},
      {"unknown algorithm", alg('R', 'S'), "unsupported algorithm"},
      {"lower-case algorithm", alg('e', 'd'), "unsupported algorithm"},
  };
  for (const auto& c : sig_cases) {
    auto r = ms::parse_signature(c.text);
    ASSERT_FALSE(r) << c.name;
    EXPECT_NE(r.error().find(c.error), std::string::npos) << c.name << ": " << r.error();
  }

  // The short key follows the same idea: 52 of its 56 characters decode to 39 bytes instead of 42.
  struct {
    const char* name;
    std::string text;
    const char* error;
  } key_cases[] = {
      {"one line", pk[1], "expected 2 lines"},
      {"no comment", with(pk, 0, "minisign public key"), "missing untrusted comment"},
      {"short key", with(pk, 1, pk[1].substr(0, 52)), "expected 42 bytes"},
      {"prehash marker on a key", with(pk, 1, b64(raw_pk)), "unsupported algorithm"},
  };
  for (const auto& c : key_cases) {
    auto r = ms::parse_public_key(c.text);
    ASSERT_FALSE(r) << c.name;
    EXPECT_NE(r.error().find(c.error), std::string::npos) << c.name << ": " << r.error();
  }
  // The outer base64 layer fails here, and the message must name the setting so that the user
  // knows where to look.
  auto r = ms::parse_public_key_setting("not base64!");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("public key setting"), std::string::npos);
}
