/*
 * Checks SRTP and SRTCP protection against libsrtp, which acts as sender, receiver and reference
 * on the same key. Key text becomes an SrtpSession, an SrtpTx protects packets in place with it
 * while tracking the rollover counter and the SRTCP index, and unprotect_rtcp reverses the RTCP
 * side with the help of a replay list. Because protection changes its buffer, the tests copy a
 * packet before passing it on. State lives in the SrtpTx and the replay list, not in the session,
 * so the order of calls on these decides which index is used or refused.
 */
#include "capture/wire/srtp.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "wire_test_util.hpp"

using namespace app_lib::capture::wire;
using wire_test::LibSrtp;

namespace {

// Takes two digits per byte; a leftover single digit at the end is ignored.
std::vector<std::uint8_t> from_hex(std::string_view hex) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

// Builds a cleartext packet: 12 fixed bytes, 8 more when the extension is wanted, then the
// payload. The payload depends on `seq`, so packets with different numbers also differ in content.
std::vector<std::uint8_t> rtp_packet(std::uint16_t seq, std::uint32_t ssrc, std::size_t payload,
                                     std::uint32_t ts = 1234, bool with_ext = true) {
  // 0x90 announces the extension and 0x80 a plain version 2 header; the bit has to agree with the
  // bytes appended below, or the header would be parsed wrongly.
  std::vector<std::uint8_t> p = {static_cast<std::uint8_t>(with_ext ? 0x90 : 0x80),
                                 96,
                                 static_cast<std::uint8_t>(seq >> 8),
                                 static_cast<std::uint8_t>(seq),
                                 static_cast<std::uint8_t>(ts >> 24),
                                 static_cast<std::uint8_t>(ts >> 16),
                                 static_cast<std::uint8_t>(ts >> 8),
                                 static_cast<std::uint8_t>(ts),
                                 static_cast<std::uint8_t>(ssrc >> 24),
                                 static_cast<std::uint8_t>(ssrc >> 16),
                                 static_cast<std::uint8_t>(ssrc >> 8),
                                 static_cast<std::uint8_t>(ssrc)};
  if (with_ext) p.insert(p.end(), {0x10, 0x00, 0x00, 0x01, 0x03, 0x02, 0x00, 0x07});
  for (std::size_t i = 0; i < payload; ++i) p.push_back(static_cast<std::uint8_t>(i * 13 + seq));
  return p;
}

// The 20 bytes after the SSRC are a plain counting pattern, since protection does not depend on
// what a report says. The total of 28 bytes matches the length field of 6.
std::vector<std::uint8_t> sender_report(std::uint32_t ssrc) {
  std::vector<std::uint8_t> sr = {0x80,
                                  0xC8,
                                  0x00,
                                  0x06,
                                  static_cast<std::uint8_t>(ssrc >> 24),
                                  static_cast<std::uint8_t>(ssrc >> 16),
                                  static_cast<std::uint8_t>(ssrc >> 8),
                                  static_cast<std::uint8_t>(ssrc)};
  for (int i = 0; i < 20; ++i) sr.push_back(static_cast<std::uint8_t>(i + 1));
  return sr;
}

// The expectation records the error text first, so a key that is refused is explained in the test
// output before value() is called.
std::shared_ptr<const SrtpSession> session_for(const std::vector<std::uint8_t>& key) {
  auto s = SrtpSession::create(wire_test::base64(key));
  EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error());
  return s.value();
}

}  // namespace

TEST(WireSrtpKeyText, AcceptsThirtyBytesInPaddedOrUnpaddedFormWithSurroundingSpace) {
  const std::string key = wire_test::base64(wire_test::test_key(1));
  // 30 bytes divide evenly by 3, so the text is 40 characters and has no "=": its padded and
  // unpadded forms are the same.
  ASSERT_EQ(key.size(), 40u);
  // Spaces, tabs and line ends around the key are tolerated on both sides; the next test shows
  // that a space inside it is not.
  for (const std::string& text : {key, "  " + key + " ", key + "\n", "\t" + key + "\r\n"}) {
    auto s = SrtpSession::create(text);
    EXPECT_TRUE(s.ok()) << text << ": " << (s.ok() ? "" : s.error());
  }
}

TEST(WireSrtpKeyText, RejectsWrongLengthsAndBadBase64WithTheirTexts) {
  const std::vector<std::uint8_t> sixteen(16, 0xAB);
  const std::string padded16 = wire_test::base64(sixteen);  // 24 chars with "=="
  // 16 bytes take 22 characters plus "==". Cutting the padding must still decode, so the complaint
  // is about the length and not about the base64.
  const std::string unpadded16 = padded16.substr(0, 22);
  const std::string padded32 = wire_test::base64(std::vector<std::uint8_t>(32, 0x11));  // 44 chars, one "="
  const std::string good = wire_test::base64(wire_test::test_key(2));
  // The cases separate two stages: text that decodes is judged by its byte count, while text that
  // does not decode is reported as a base64 error.
  struct Case {
    std::string text;
    std::string error;  // exact text, or a prefix when ending in "*"
  } cases[] = {
      {unpadded16, "srtp key material must be 30 bytes, got 16"},
      {padded16, "srtp key material must be 30 bytes, got 16"},
      {padded32, "srtp key material must be 30 bytes, got 32"},
      {padded32.substr(0, 43), "srtp key material must be 30 bytes, got 32"},
      {"", "srtp key material must be 30 bytes, got 0"},
      {good.substr(0, 10) + "!" + good.substr(11), "srtp key base64: invalid symbol 33 at offset 10"},
      {good.substr(0, 39), "srtp key material must be 30 bytes, got 29"},  // valid unpadded
      {good.substr(0, 38) + "=" + good.substr(39), "srtp key base64: *"},  // padding in the middle
      {padded16.substr(0, 23), "srtp key base64: *"},                      // one "=" too few
      {std::string("AB=="), "srtp key base64: *"},                         // non-canonical trailing bits
      {good.substr(0, 20) + " " + good.substr(20), "srtp key base64: *"},  // inner space
  };
  for (const Case& c : cases) {
    auto s = SrtpSession::create(c.text);
    ASSERT_FALSE(s.ok()) << "accepted: " << c.text;
    // rfind with position 0 can match only at the start, which makes it a prefix test. The star
    // itself is cut off before comparing.
    if (c.error.back() == '*')
      EXPECT_EQ(s.error().rfind(c.error.substr(0, c.error.size() - 1), 0), 0u) << c.text << " -> " << s.error();
    else
      EXPECT_EQ(s.error(), c.error) << c.text;
  }
}

TEST(WireSrtpKdf, MeetsRfc3711AppendixB3Vectors) {
  const auto mk = from_hex("E1F97A0D3E018BE0D64FA32C06DE4139");
  const auto ms = from_hex("0EC675AD498AFEEBB6960B3AABE6");
  // The spans point into `mk` and `ms` and own nothing, so both vectors must outlive the calls
  // below.
  std::span<const std::uint8_t, 16> key(mk.data(), 16);
  std::span<const std::uint8_t, 14> salt(ms.data(), 14);
  // The third argument is the derivation label: 0 for the cipher key, 2 for the salt and 1 for the
  // authentication key. The fourth is the number of bytes wanted, here 16, 14 and 20.
  EXPECT_EQ(kdf(key, salt, 0, 16), from_hex("C61E7A93744F39EE10734AFE3FF7A087"));
  EXPECT_EQ(kdf(key, salt, 2, 14), from_hex("30CBBC08863D8C85D49DB34A9AE1"));
  EXPECT_EQ(kdf(key, salt, 1, 20), from_hex("CEBE321F6FF7716B6FD4AB49AF256A156D38BAA4"));
}

TEST(WireSrtpInterop, OurRtpIsAcceptedByLibsrtpAndByteIdenticalToItsOwnAcrossRollover) {
  const auto key = wire_test::test_key(3);
  auto session = session_for(key);
  SrtpTx tx(0x11223344);
  LibSrtp lib_tx(key, LibSrtp::Dir::outbound);
  LibSrtp lib_rx(key, LibSrtp::Dir::inbound);
  // The numbers pass the 16-bit wrap. From 65535 to 0 the rollover counter has to rise to 1,
  // because it is part of the packet index on which both ciphertext and tag depend.
  const std::uint16_t seqs[] = {65534, 65535, 0, 1, 2};
  const std::uint32_t rocs[] = {0, 0, 1, 1, 1};
  for (std::size_t i = 0; i < std::size(seqs); ++i) {
    {
      SCOPED_TRACE(testing::Message() << "seq " << seqs[i]);
      // Three copies are made from this one: for our protection, for libsrtp's, and for the
      // comparison after decrypting.
      const auto clear = rtp_packet(seqs[i], 0x11223344, 200);
      auto ours = clear;
      ASSERT_TRUE(tx.protect_rtp(*session, ours).ok());
      EXPECT_EQ(ours.size(), clear.size() + 10);
      EXPECT_EQ(tx.roc(), rocs[i]);
      auto theirs = clear;
      ASSERT_EQ(lib_tx.protect(theirs), srtp_err_status_ok);
      // Acceptance alone would not show a difference that the receiver tolerates; equal bytes tie
      // header, ciphertext and tag to libsrtp's output.
      EXPECT_EQ(ours, theirs);
      auto back = ours;
      ASSERT_EQ(lib_rx.unprotect(back), srtp_err_status_ok);
      EXPECT_EQ(back, clear);
    }
  }
  // A late 65535 after the wrap uses rollover 0 again and leaves the counter at 1.
  auto late = rtp_packet(65535, 0x11223344, 200);
  // With the highest number at 2, 65535 is nearer to the previous cycle than to the current one,
  // so it is protected with rollover 0 while the sender's own counter stays put.
  ASSERT_TRUE(tx.protect_rtp(*session, late).ok());
  EXPECT_EQ(tx.roc(), 1u);
  // `lib_tx` has already protected 65535 and moved on to rollover 1, so a sender without history
  // supplies the expected bytes.
  LibSrtp fresh_tx(key, LibSrtp::Dir::outbound);
  auto expect = rtp_packet(65535, 0x11223344, 200);
  ASSERT_EQ(fresh_tx.protect(expect), srtp_err_status_ok);  // a fresh libsrtp sender: rollover 0
  EXPECT_EQ(late, expect);
}

TEST(WireSrtpInterop, PacketOfAnEarlierCycleBeforeAnyWrapUsesRolloverZero) {
  // Seq 10 then 65,000: "from before the last wrap", but no wrap happened yet.
  const auto key = wire_test::test_key(4);
  auto session = session_for(key);
  SrtpTx tx(7);
  auto first = rtp_packet(10, 7, 50);
  ASSERT_TRUE(tx.protect_rtp(*session, first).ok());
  auto odd = rtp_packet(65000, 7, 50);
  // 65,000 is more than half the number range above 10, so it looks like a packet from the
  // previous cycle. That would mean rollover -1; it has to be held at 0 rather than wrap to 2^32 -
  // 1.
  ASSERT_TRUE(tx.protect_rtp(*session, odd).ok());
  EXPECT_EQ(tx.roc(), 0u);
  // The old-looking packet must not become the new reference point, or the next packet, 11, would
  // be taken for a wrap.
  EXPECT_EQ(tx.highest_seq(), 10);
  LibSrtp lib(key, LibSrtp::Dir::outbound);
  auto expect = rtp_packet(65000, 7, 50);
  ASSERT_EQ(lib.protect(expect), srtp_err_status_ok);
  EXPECT_EQ(odd, expect);
}

TEST(WireSrtpInterop, LibsrtpRtpDecryptsToOurCiphertextForSameIndex) {
  // libsrtp's protected packets are what we produce: byte-identical for headers
  // without extension and with CSRCs too.
  const auto key = wire_test::test_key(5);
  auto session = session_for(key);
  LibSrtp lib(key, LibSrtp::Dir::outbound);
  SrtpTx tx(0xCAFEBABE);
  for (std::uint16_t seq = 100; seq < 110; ++seq) {
    // The payload length varies too: 200 bytes for 100, and just 2 for 106. Even numbers carry the
    // extension.
    auto clear = rtp_packet(seq, 0xCAFEBABE, 17 * seq % 300, seq * 3000u, seq % 2 == 0);
    // Combined with the even/odd rule this covers the four header shapes: 102 has both parts, 105
    // just CSRCs, 100 just the extension and 101 neither.
    if (seq % 3 == 0) {  // two CSRCs
      clear[0] = static_cast<std::uint8_t>(clear[0] | 2);
      // CSRCs belong between the fixed 12 bytes and the extension, and the low four bits of byte 0
      // must give their number. Encryption has to start after both parts.
      clear.insert(clear.begin() + 12, {1, 2, 3, 4, 5, 6, 7, 8});
    }
    auto ours = clear, theirs = clear;
    ASSERT_TRUE(tx.protect_rtp(*session, ours).ok());
    ASSERT_EQ(lib.protect(theirs), srtp_err_status_ok);
    EXPECT_EQ(ours, theirs) << "seq " << seq;
  }
}

TEST(WireSrtpProtectRtp, RefusesMalformedPacketsAndOtherSsrcs) {
  auto session = session_for(wire_test::test_key(6));
  auto ext_truncated = rtp_packet(1, 9, 0);
  // Two bytes remain of an extension header that needs four, so its length field cannot be read.
  ext_truncated.resize(14);
  auto ext_len_too_long = rtp_packet(1, 9, 0);
  // The low byte of the length field. Five words are 20 bytes, but just 4 follow.
  ext_len_too_long[15] = 5;  // extension claims 5 words
  auto csrc_truncated = rtp_packet(1, 9, 0, 0, false);
  // Claims three CSRCs, 12 bytes, in a packet that ends right after the fixed header.
  csrc_truncated[0] |= 0x03;
  struct Case {
    std::vector<std::uint8_t> packet;
    std::string error;
  } cases[] = {
      {std::vector<std::uint8_t>(11, 0x80), "rtp packet too short"},
      {[] {
         auto p = rtp_packet(1, 9, 4);
         p[0] = 0x50;
         return p;
       }(),
       "not an RTPv2 packet"},
      {ext_truncated, "truncated rtp extension"},
      {ext_len_too_long, "truncated rtp header"},
      {csrc_truncated, "truncated rtp header"},
      {rtp_packet(1, 10, 4), "srtp tx context is for ssrc 9, packet has 10"},
  };
  for (auto& c : cases) {
    // A new sender for each case, so that fresh() shows whether the refused packet changed its
    // state. The checks must therefore come before the rollover tracking is updated.
    SrtpTx tx(9);
    const auto before = c.packet;
    auto st = tx.protect_rtp(*session, c.packet);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error(), c.error);
    EXPECT_EQ(c.packet, before) << "a refused packet must be left as it was";
    EXPECT_TRUE(tx.fresh());
  }
}

TEST(WireSrtcpInterop, SenderReportsRoundTripWithLibsrtpBothWays) {
  const auto key = wire_test::test_key(7);
  auto session = session_for(key);
  SrtpTx tx(0x01020304);
  LibSrtp lib_rx(key, LibSrtp::Dir::inbound);
  LibSrtp lib_tx(key, LibSrtp::Dir::outbound);
  SrtcpReplayList replay;

  std::vector<std::vector<std::uint8_t>> ours;
  for (int i = 0; i < 3; ++i) {
    auto sr = sender_report(0x01020304);
    ASSERT_TRUE(tx.protect_rtcp(*session, sr).ok());
    ASSERT_EQ(sr.size(), 42u);
    // The index word follows the 28 bytes of the report: the top bit says the report is encrypted,
    // the other 31 bits are the index, which starts at 0 here.
    const std::uint32_t word = (sr[28] << 24) | (sr[29] << 16) | (sr[30] << 8) | sr[31];
    EXPECT_EQ(word, 0x80000000u | static_cast<std::uint32_t>(i));
    auto check = sr;
    ASSERT_EQ(lib_rx.unprotect_rtcp(check), srtp_err_status_ok) << "report " << i;
    EXPECT_EQ(check, sender_report(0x01020304));
    ours.push_back(sr);
  }
  // libsrtp starts its SRTCP index at 1: its first report equals our second.
  for (int i = 1; i < 3; ++i) {
    auto theirs = sender_report(0x01020304);
    ASSERT_EQ(lib_tx.protect_rtcp(theirs), srtp_err_status_ok);
    // Equal bytes show that keys, index handling and tag agree. Our report with index 0 has no
    // counterpart, so the loop starts at 1.
    EXPECT_EQ(theirs, ours[i]);
    auto inner = theirs;
    // Works in place and returns the length of the plain report. The vector keeps its old size, so
    // the caller has to cut off the index word and the tag.
    auto n = unprotect_rtcp(*session, replay, inner);
    ASSERT_TRUE(n.ok()) << n.error();
    EXPECT_EQ(n.value(), 28u);
    inner.resize(n.value());
    EXPECT_EQ(inner, sender_report(0x01020304));
  }
}

TEST(WireSrtcpUnprotect, DropsShortOrAlteredDatagramsAndTakesCleartextWithEBitClear) {
  const auto key = wire_test::test_key(8);
  auto session = session_for(key);
  SrtpTx tx(42);
  auto good = sender_report(42);
  ASSERT_TRUE(tx.protect_rtcp(*session, good).ok());
  SrtcpReplayList replay;

  // 8 bytes of header, 4 of index and 10 of tag make 22 the smallest possible size; 21 is one
  // short.
  std::vector<std::uint8_t> short_one(good.begin(), good.begin() + 21);
  auto n = unprotect_rtcp(*session, replay, short_one);
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.error(), "srtcp packet too short");

  // Flips one bit in each position in turn, covering header, ciphertext, index word and tag. An
  // altered index must also end in a tag mismatch, which shows that authentication is checked
  // before the index means anything.
  for (std::size_t i = 0; i < good.size(); ++i) {
    auto altered = good;
    altered[i] ^= 0x01;
    auto r = unprotect_rtcp(*session, replay, altered);
    ASSERT_FALSE(r.ok()) << "byte " << i;
    EXPECT_EQ(r.error(), "srtcp auth tag mismatch");
  }

  // E bit clear: libsrtp's authenticated-only SRTCP (null cipher for RTCP).
  wire_test::ensure_srtp_init();
  srtp_policy_t policy;
  std::memset(&policy, 0, sizeof policy);
  srtp_crypto_policy_set_rtp_default(&policy.rtp);
  // The RTCP part keeps the 80-bit HMAC-SHA1 tag but does not encrypt, which is what makes libsrtp
  // leave the E bit clear.
  srtp_crypto_policy_set_null_cipher_hmac_sha1_80(&policy.rtcp);
  policy.ssrc.type = ssrc_any_outbound;
  // The policy takes a non-const pointer, so it gets a copy of the const key.
  auto key_copy = key;
  policy.key = key_copy.data();
  policy.window_size = 1024;
  srtp_t plain = nullptr;
  ASSERT_EQ(srtp_create(&plain, &policy), srtp_err_status_ok);
  auto clear_sr = sender_report(42);
  // libsrtp appends the index word and the tag in place, so the buffer needs spare room behind the
  // 28 bytes. `len` goes in as the report's length and comes back as the total.
  clear_sr.resize(28 + 32);
  int len = 28;
  ASSERT_EQ(srtp_protect_rtcp(plain, clear_sr.data(), &len), srtp_err_status_ok);
  srtp_dealloc(plain);
  clear_sr.resize(static_cast<std::size_t>(len));
  EXPECT_EQ(clear_sr[28] & 0x80, 0);
  // The tag is still verified; with the E bit clear just the decryption is skipped, and the same
  // session and key serve both forms.
  auto r = unprotect_rtcp(*session, replay, clear_sr);
  ASSERT_TRUE(r.ok()) << r.error();
  clear_sr.resize(r.value());
  EXPECT_EQ(clear_sr, sender_report(42));
}

TEST(WireSrtcpProtect, RefusesPacketsShorterThanEightBytes) {
  auto session = session_for(wire_test::test_key(9));
  SrtpTx tx(1);
  // An RTCP header with its SSRC takes 8 bytes, and the SSRC is needed to form the cipher's
  // counter block.
  std::vector<std::uint8_t> p(7, 0x80);
  auto st = tx.protect_rtcp(*session, p);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "rtcp packet too short");
  // A refused report must not use up an index.
  EXPECT_EQ(tx.srtcp_index(), 0u);
}

// Incoming SRTCP keeps libsrtp's replay list: 128 indices per sender SSRC
// below the highest accepted one. The same datagrams go to libsrtp as the
// reference receiver, which must give the same verdicts.
TEST(WireSrtcpUnprotect, RefusesReplayedAndTooOldIndicesAsLibsrtpDoes) {
  const auto key = wire_test::test_key(10);
  auto session = session_for(key);
  LibSrtp server(key, LibSrtp::Dir::outbound);
  std::vector<std::vector<std::uint8_t>> sent;  // sent[i] carries index i + 1
  for (int i = 0; i < 300; ++i) {
    auto sr = sender_report(0x0A0B0C0D);
    ASSERT_EQ(server.protect_rtcp(sr), srtp_err_status_ok);
    sent.push_back(sr);
  }
  SrtcpReplayList replay;
  // Both receivers keep their own list and see the same datagrams in the same order; otherwise
  // their verdicts could not be compared.
  LibSrtp reference(key, LibSrtp::Dir::inbound);
  struct Step {
    int index;
    const char* error;  // nullptr: accepted
  };
  // The window reaches 128 indices back from the highest accepted one, itself included. At 200 it
  // starts at 200 - 127 = 73, so 72 is too old and 73 still fits. At 300 it starts at 173, which
  // is why 150 is too old although it was not received before.
  const Step steps[] = {
      {1, nullptr},
      {1, "srtcp index 1 replayed"},
      {5, nullptr},
      {3, nullptr},  // late but inside the window
      {3, "srtcp index 3 replayed"},
      {200, nullptr},  // the window moves up to 73..200
      {72, "srtcp index 72 too old"},
      {73, nullptr},
      {200, "srtcp index 200 replayed"},
      {199, nullptr},
      {300, nullptr},
      {150, "srtcp index 150 too old"},
  };
  for (const Step& step : steps) {
    // Index 1 is stored at position 0. Both sides get copies because unprotecting changes the
    // buffer and later steps replay the same datagram.
    auto ours = sent[static_cast<std::size_t>(step.index - 1)];
    auto theirs = ours;
    auto r = unprotect_rtcp(*session, replay, ours);
    const auto lib = reference.unprotect_rtcp(theirs);
    if (step.error) {
      ASSERT_FALSE(r.ok()) << "index " << step.index;
      EXPECT_EQ(r.error(), step.error);
      // Just the refusal is compared, as libsrtp reports it with status codes of its own.
      EXPECT_NE(lib, srtp_err_status_ok) << "index " << step.index;
    } else {
      ASSERT_TRUE(r.ok()) << "index " << step.index << ": " << r.error();
      EXPECT_EQ(lib, srtp_err_status_ok) << "index " << step.index;
      ours.resize(r.value());
      EXPECT_EQ(ours, sender_report(0x0A0B0C0D));
    }
  }
  // A forged datagram with a fresh index is refused without taking the index.
  auto forged = sent[249];
  // sent[249] carries index 250, which is inside the window 173..300 and has not been used. If the
  // failed attempt marked it as seen, the genuine datagram below would be refused as a replay.
  forged[12] ^= 1;
  EXPECT_EQ(unprotect_rtcp(*session, replay, forged).error(), "srtcp auth tag mismatch");
  auto genuine = sent[249];
  EXPECT_TRUE(unprotect_rtcp(*session, replay, genuine).ok());
}

// Our sender never hands a receiver an index its replay list must refuse: the
// SRTCP index stops at 2^31 - 1 and the RTP rollover counter at 2^32 - 1
// instead of starting again.
TEST(WireSrtpProtect, IndicesNeverStartAgain) {
  const auto key = wire_test::test_key(11);
  auto session = session_for(key);
  // The arguments after the SSRC set the rollover counter and the next SRTCP index. Starting one
  // below the maximum leaves room for exactly two reports.
  SrtpTx tx(5, 0, kMaxSrtcpIndex - 1);
  SrtcpReplayList replay;
  for (int i = 0; i < 2; ++i) {
    auto sr = sender_report(5);
    ASSERT_TRUE(tx.protect_rtcp(*session, sr).ok());
    auto check = sr;
    EXPECT_TRUE(unprotect_rtcp(*session, replay, check).ok());
  }
  auto sr = sender_report(5);
  // The index must not go back to 0: the receiver would see a replay, and under the same key the
  // cipher would repeat its keystream.
  auto st = tx.protect_rtcp(*session, sr);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "srtcp index space exhausted");
  EXPECT_EQ(sr, sender_report(5));  // untouched

  // Starts in the last possible rollover cycle. 65535 is its final packet; sequence number 0 would
  // need the counter to go one higher, so it is refused and the counter stays where it is.
  SrtpTx last(6, kMaxRoc, 0);
  auto p = rtp_packet(65535, 6, 20);
  ASSERT_TRUE(last.protect_rtp(*session, p).ok());
  auto wrapped = rtp_packet(0, 6, 20);
  auto rtp = last.protect_rtp(*session, wrapped);
  ASSERT_FALSE(rtp.ok());
  EXPECT_EQ(rtp.error(), "srtp index space exhausted");
  EXPECT_EQ(last.roc(), kMaxRoc);
}
