// AES_CM_128_HMAC_SHA1_80 for RTP and RTCP (RFC 3711), on OpenSSL 3.

#include "capture/wire/srtp.hpp"
#include "capture/wire/bytes.hpp"

#include <fmt/format.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <stdexcept>

namespace app_lib::capture::wire {

using detail::be32;
using detail::put_be32;

namespace {

// kdf mixes the label into its counter block, so each label gives a different key from the same
// master key and salt. RTP and RTCP use separate sets of three.
constexpr std::uint8_t kLabelRtpCipher = 0, kLabelRtpAuth = 1, kLabelRtpSalt = 2;
constexpr std::uint8_t kLabelRtcpCipher = 3, kLabelRtcpAuth = 4, kLabelRtcpSalt = 5;

// Sole owner of an OpenSSL cipher context. Copying is deleted because two owners would free the
// same context twice.
struct CipherCtx {
  EVP_CIPHER_CTX* ctx = nullptr;
  CipherCtx() : ctx(EVP_CIPHER_CTX_new()) {
    if (!ctx) throw std::bad_alloc();
  }
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
  CipherCtx(const CipherCtx&) = delete;
  CipherCtx& operator=(const CipherCtx&) = delete;
};

// Sets the cipher and key but no counter block. The key schedule stays in the context, and ctr_xor
// must supply the block before data is processed.
void init_ctr(EVP_CIPHER_CTX* ctx, const std::uint8_t* key) {
  if (EVP_EncryptInit_ex(ctx, EVP_aes_128_ctr(), nullptr, key, nullptr) != 1)
    throw std::runtime_error("AES-128-CTR init failed");
}

// Runs AES-CTR over `data` in place, starting at counter block `iv`.
void ctr_xor(EVP_CIPHER_CTX* ctx, const std::uint8_t iv[16], std::uint8_t* data, std::size_t len) {
  // Null cipher and key keep the prepared schedule, while the new iv restarts the keystream.
  // Without this step the data would continue the previous packet's keystream.
  if (EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, iv) != 1) throw std::runtime_error("AES-128-CTR iv failed");
  int out = 0;
  // EVP_EncryptUpdate takes an int length; RTP/RTCP datagrams are far smaller.
  if (len > 0 && EVP_EncryptUpdate(ctx, data, &out, data, static_cast<int>(len)) != 1)
    throw std::runtime_error("AES-128-CTR failed");
}

// The full HMAC-SHA1 length. mac always writes this many bytes, so its output buffer must hold
// them even though the packets carry only the first kSrtpTagLen.
constexpr std::size_t kSha1Len = 20;

// HMAC-SHA1 through EVP_MAC. The context is keyed once; each use re-initialises
// it without a key, which starts again from the prepared inner state. Callers
// serialise use (the session's lock).
struct HmacSha1 {
  EVP_MAC_CTX* ctx = nullptr;

  HmacSha1() = default;
  ~HmacSha1() { EVP_MAC_CTX_free(ctx); }
  HmacSha1(const HmacSha1&) = delete;
  HmacSha1& operator=(const HmacSha1&) = delete;

  // Must run once, before the first mac call, because it sets ctx and keys it.
  void prepare(const std::uint8_t* key, std::size_t len) {
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, OSSL_MAC_NAME_HMAC, nullptr);
    if (!mac) throw std::runtime_error("HMAC not available");
    ctx = EVP_MAC_CTX_new(mac);
    // The new context holds its own reference to the algorithm, so the fetched one can be released
    // here, also when the context is null.
    EVP_MAC_free(mac);
    if (!ctx) throw std::bad_alloc();
    char digest[] = "SHA1";
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                                 OSSL_PARAM_construct_end()};
    if (EVP_MAC_init(ctx, key, len, params) != 1) throw std::runtime_error("HMAC-SHA1 init failed");
  }

  // HMAC over a || b.
  void mac(const std::uint8_t* a, std::size_t alen, const std::uint8_t* b, std::size_t blen,
           std::uint8_t out[kSha1Len]) const {
    std::size_t got = 0;
    // The null key restarts the MAC with the key given in prepare. A blen of 0 skips b, which may
    // then be null, as in the SRTCP calls.
    if (EVP_MAC_init(ctx, nullptr, 0, nullptr) != 1 || EVP_MAC_update(ctx, a, alen) != 1 ||
        (blen && EVP_MAC_update(ctx, b, blen) != 1) || EVP_MAC_final(ctx, out, &got, kSha1Len) != 1 || got != kSha1Len)
      throw std::runtime_error("HMAC-SHA1 failed");
  }
};

// The keys of one protocol: a keyed cipher, a keyed MAC and the salt that counter_block mixes in.
// SrtpSession::Impl holds one set for RTP and one for RTCP.
struct Keys {
  CipherCtx cipher;
  HmacSha1 auth;
  std::uint8_t salt[kMasterSaltLen]{};
};

// Counter block: (salt << 16) ^ (ssrc << 64) ^ (index << 16).
void counter_block(const std::uint8_t salt[kMasterSaltLen], std::uint32_t ssrc, std::uint64_t index,
                   std::uint8_t iv[16]) {
  std::memcpy(iv, salt, kMasterSaltLen);
  // The salt fills bytes 0 to 13. The last two start at zero and count the 16-byte AES blocks
  // within a packet, so packets with different indices keep separate keystream ranges up to 65,536
  // blocks.
  iv[14] = iv[15] = 0;
  iv[4] ^= static_cast<std::uint8_t>(ssrc >> 24);
  iv[5] ^= static_cast<std::uint8_t>(ssrc >> 16);
  iv[6] ^= static_cast<std::uint8_t>(ssrc >> 8);
  iv[7] ^= static_cast<std::uint8_t>(ssrc);
  // The low 48 bits of the index go into bytes 8 to 13, big-endian. Index 0x10002 changes byte 13
  // by 0x02 and byte 11 by 0x01.
  for (int i = 0; i < 6; ++i) iv[13 - i] ^= static_cast<std::uint8_t>(index >> (8 * i));
}

int b64_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

// Checks length, alphabet, padding and spare bits itself before handing the text to
// EVP_DecodeBlock, which is laxer and does not say how many output bytes are real. At most two
// trailing '=' count as padding; a third is reported as a fault by the symbol loop.
Result<std::vector<std::uint8_t>> base64_decode(std::string_view text, bool padded) {
  std::size_t n = text.size();
  std::size_t pad = 0;
  if (padded) {
    if (n % 4 != 0) return make_error(fmt::format("invalid length {}", n));
    while (pad < 2 && pad < n && text[n - 1 - pad] == '=') ++pad;
  } else if (n % 4 == 1) {
    return make_error(fmt::format("invalid length {}", n));
  }
  const std::size_t data_len = n - pad;
  for (std::size_t i = 0; i < data_len; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (b64_value(c) < 0) {
      if (c == '=') return make_error(fmt::format("invalid padding at offset {}", i));
      return make_error(fmt::format("invalid symbol {} at offset {}", static_cast<unsigned>(c), i));
    }
  }
  // The unused low bits of the last symbol must be zero (canonical encoding).
  const std::size_t rem = data_len % 4;
  if (rem == 1) return make_error("invalid padding");
  if (rem != 0) {
    const int last = b64_value(static_cast<unsigned char>(text[data_len - 1]));
    // Two leftover symbols carry 12 bits for one byte, so 4 bits are spare; three carry 18 bits
    // for two bytes, so 2 are spare. "QQ" passes, but "QR" fails because R is 17 and its low four
    // bits are 1.
    const int mask = rem == 2 ? 0x0F : 0x03;
    if (last & mask)
      return make_error(fmt::format("invalid last symbol {} at offset {}",
                                    static_cast<unsigned>(static_cast<unsigned char>(text[data_len - 1])),
                                    data_len - 1));
  }
  // EVP_DecodeBlock needs whole groups of four, so unpadded text gets its padding back in a copy.
  std::string block(text.substr(0, data_len));
  while (block.size() % 4) block.push_back('=');
  std::vector<std::uint8_t> out(block.size() / 4 * 3 + 1);
  const int got =
      EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(block.data()), static_cast<int>(block.size()));
  // The copy may hold key text, so it is wiped before the result is looked at, on success and
  // failure alike.
  OPENSSL_cleanse(block.data(), block.size());
  if (got < 0) return make_error("invalid base64");
  // EVP_DecodeBlock counts padding as zero bytes. "QQ==" reports 3 bytes; rem is 2, so tail is 2
  // and one byte remains.
  const std::size_t tail = rem == 0 ? 0 : 3 - (rem - 1);  // bytes that padding stood for
  out.resize(static_cast<std::size_t>(got) - tail);
  return out;
}

std::vector<std::uint8_t> kdf(std::span<const std::uint8_t, kMasterKeyLen> master_key,
                              std::span<const std::uint8_t, kMasterSaltLen> master_salt, std::uint8_t label,
                              std::size_t length) {
  std::uint8_t iv[16]{};
  std::memcpy(iv, master_salt.data(), kMasterSaltLen);
  // With a derivation rate of 0 the label is the only change to the salt. It lands in byte 7,
  // ahead of the six index bytes, which stay as the salt has them.
  iv[7] ^= label;
  CipherCtx c;
  init_ctr(c.ctx, master_key.data());
  // Encrypting zeros leaves the bare keystream, and that is the derived key. Any length works,
  // since the counter runs on from block to block.
  std::vector<std::uint8_t> out(length, 0);
  ctr_xor(c.ctx, iv, out.data(), out.size());
  return out;
}

// The OpenSSL contexts sit behind a mutex that is mutable so that a const, shared session can
// still be used to encrypt and authenticate.
struct SrtpSession::Impl {
  Keys rtp;
  Keys rtcp;
  mutable std::mutex cipher_lock;  // the cipher and MAC contexts are changed by every use
};

SrtpSession::SrtpSession(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SrtpSession::~SrtpSession() = default;

Result<std::shared_ptr<const SrtpSession>> SrtpSession::create(std::string_view key_text) {
  while (!key_text.empty() && is_space(key_text.front())) key_text.remove_prefix(1);
  while (!key_text.empty() && is_space(key_text.back())) key_text.remove_suffix(1);
  // Thirty bytes encode to exactly 40 symbols with no padding, so a valid key passes the first
  // attempt. When both attempts fail, the reported error is that of the unpadded one.
  auto decoded = base64_decode(key_text, true);
  if (!decoded) decoded = base64_decode(key_text, false);
  if (!decoded) return make_error(fmt::format("srtp key base64: {}", decoded.error()));
  std::vector<std::uint8_t>& material = decoded.value();
  if (material.size() != kMasterKeyLen + kMasterSaltLen) {
    const auto got = material.size();
    // Rejected material may still be part of a key, so it is wiped on this path too.
    OPENSSL_cleanse(material.data(), material.size());
    return make_error(fmt::format("srtp key material must be {} bytes, got {}", kMasterKeyLen + kMasterSaltLen, got));
  }
  // mk and ms are views into material, not copies, so material may be wiped only after both derive
  // calls.
  std::span<const std::uint8_t, kMasterKeyLen> mk(material.data(), kMasterKeyLen);
  std::span<const std::uint8_t, kMasterSaltLen> ms(material.data() + kMasterKeyLen, kMasterSaltLen);

  auto impl = std::make_unique<Impl>();
  // Fills one Keys set from three labels. The contexts keep their own form of the cipher and MAC
  // keys and the salt is copied, so the temporary vectors can be wiped at once.
  auto derive = [&](Keys& k, std::uint8_t cipher_label, std::uint8_t auth_label, std::uint8_t salt_label) {
    auto ck = kdf(mk, ms, cipher_label, 16);
    auto ak = kdf(mk, ms, auth_label, 20);
    auto sk = kdf(mk, ms, salt_label, 14);
    init_ctr(k.cipher.ctx, ck.data());
    k.auth.prepare(ak.data(), ak.size());
    std::memcpy(k.salt, sk.data(), sizeof k.salt);
    OPENSSL_cleanse(ck.data(), ck.size());
    OPENSSL_cleanse(ak.data(), ak.size());
    OPENSSL_cleanse(sk.data(), sk.size());
  };
  derive(impl->rtp, kLabelRtpCipher, kLabelRtpAuth, kLabelRtpSalt);
  derive(impl->rtcp, kLabelRtcpCipher, kLabelRtcpAuth, kLabelRtcpSalt);
  OPENSSL_cleanse(material.data(), material.size());
  // The constructor is private, which std::make_shared could not call, hence the plain new.
  return std::shared_ptr<const SrtpSession>(new SrtpSession(std::move(impl)));
}

// Works out the packet's 48-bit index from its sequence number and the rollover state, encrypts
// the payload and appends the tag. The header checks come before the state is touched, so a packet
// they reject does not move the rollover count.
Status SrtpTx::protect_rtp(const SrtpSession& session, std::vector<std::uint8_t>& packet) {
  const std::size_t len = packet.size();
  if (len < 12) return make_error("rtp packet too short");
  const std::uint8_t* p = packet.data();
  if ((p[0] >> 6) != 2) return make_error("not an RTPv2 packet");
  // Finds where encryption starts; the header stays readable but is covered by the tag. Two CSRCs
  // give 20 bytes, and an extension of 3 words adds 4 + 12, so the payload starts at 36.
  std::size_t hlen = 12 + 4 * std::size_t{p[0] & 0x0Fu};
  if (p[0] & 0x10) {
    if (len < hlen + 4) return make_error("truncated rtp extension");
    const std::size_t words = (std::size_t{p[hlen + 2]} << 8) | p[hlen + 3];
    hlen += 4 + 4 * words;
  }
  if (len < hlen) return make_error("truncated rtp header");
  const std::uint32_t pkt_ssrc = be32(p + 8);
  // The rollover state belongs to one SSRC. A packet of another stream would get an index taken
  // from the wrong sequence numbers.
  if (pkt_ssrc != ssrc_)
    return make_error(fmt::format("srtp tx context is for ssrc {}, packet has {}", ssrc_, pkt_ssrc));

  const std::uint16_t s = static_cast<std::uint16_t>((p[2] << 8) | p[3]);
  // The rollover count for this packet, which can differ from roc_. With highest_seq_ 65535,
  // sequence number 0 is a wrap and raises roc_; with 10, number 5 is merely late and uses roc_;
  // with 2, number 65534 belongs to the cycle before.
  std::uint32_t index_roc;
  if (fresh_) {
    fresh_ = false;
    highest_seq_ = s;
    index_roc = roc_;
  } else if (s < highest_seq_) {
    if (static_cast<std::uint16_t>(highest_seq_ - s) > 32768) {  // wrapped
      // Past the last rollover the indices would start again, and a receiver
      // would take every packet for a replay.
      if (roc_ == kMaxRoc) return make_error("srtp index space exhausted");
      ++roc_;
      highest_seq_ = s;
    }
    index_roc = roc_;
  } else if (s - highest_seq_ <= 32768) {
    highest_seq_ = s;
    index_roc = roc_;
  } else {
    // From before the last wrap. With no wrap yet there is no earlier cycle:
    // treat it as a late packet of rollover 0 rather than underflowing.
    index_roc = roc_ == 0 ? 0 : roc_ - 1;
  }

  const SrtpSession::Impl& k = session.impl();
  std::uint8_t iv[16];
  // Rollover 1 and sequence number 2 give 0x10002. Reusing an index for the same SSRC and key
  // would repeat the keystream.
  const std::uint64_t index = (std::uint64_t{index_roc} << 16) | s;
  counter_block(k.rtp.salt, pkt_ssrc, index, iv);
  std::uint8_t roc_be[4];
  // The rollover count is authenticated but not sent, so a receiver whose own count differs sees a
  // tag mismatch.
  put_be32(roc_be, index_roc);
  std::uint8_t tag[kSha1Len];
  {
    // Both contexts are shared by all users of the session, so setting the counter block,
    // encrypting and computing the tag must not interleave with another thread.
    std::lock_guard lock(k.cipher_lock);
    ctr_xor(k.rtp.cipher.ctx, iv, packet.data() + hlen, len - hlen);
    // Runs after encryption because the tag covers the ciphertext, which lets a receiver check it
    // before decrypting.
    k.rtp.auth.mac(packet.data(), len, roc_be, 4, tag);
  }
  packet.insert(packet.end(), tag, tag + kSrtpTagLen);
  return {};
}

Status SrtpTx::protect_rtcp(const SrtpSession& session, std::vector<std::uint8_t>& packet) {
  const std::size_t len = packet.size();
  // The first 8 bytes stay in the clear, because the receiver needs the SSRC in bytes 4 to 7 to
  // build the same counter block.
  if (len < 8) return make_error("rtcp packet too short");
  // After the last 31-bit index the count would start again at 0, which a
  // receiver's replay list refuses: the context is used up instead.
  if (srtcp_spent_) return make_error("srtcp index space exhausted");
  // The index is used up before any cipher call, so a call that throws cannot lead to the same
  // index being used twice.
  const std::uint32_t index = srtcp_index_;
  if (index == kMaxSrtcpIndex)
    srtcp_spent_ = true;
  else
    srtcp_index_ = index + 1;
  const SrtpSession::Impl& k = session.impl();
  std::uint8_t iv[16];
  counter_block(k.rtcp.salt, be32(packet.data() + 4), index, iv);
  std::lock_guard lock(k.cipher_lock);
  ctr_xor(k.rtcp.cipher.ctx, iv, packet.data() + 8, len - 8);
  std::uint8_t word[4];
  // The top bit marks the packet as encrypted and the rest is the index: index 5 is sent as
  // 0x80000005.
  put_be32(word, 0x80000000u | index);
  packet.insert(packet.end(), word, word + 4);
  std::uint8_t tag[kSha1Len];
  // Must follow the insertion of the word, so that the tag also protects the index and the
  // encryption bit.
  k.rtcp.auth.mac(packet.data(), packet.size(), nullptr, 0, tag);
  packet.insert(packet.end(), tag, tag + kSrtpTagLen);
  return {};
}

// Changes nothing: it uses find, so a datagram whose tag is not yet checked adds no entry for its
// SSRC. An SSRC without an entry is judged against a default Window.
SrtcpReplayList::Verdict SrtcpReplayList::check(std::uint32_t ssrc, std::uint32_t index) const {
  const auto it = windows_.find(ssrc);
  const Window w = it == windows_.end() ? Window{} : it->second;
  if (index < w.start) return Verdict::too_old;
  // Past the window's end there is no bit to look up, so the index counts as new. The subtraction
  // cannot wrap after the test above.
  if (index - w.start >= kWindow) return Verdict::fresh;
  return w.seen.test(index - w.start) ? Verdict::replayed : Verdict::fresh;
}

// Records an index that check found fresh. Bit 0 of seen stands for start, so the window slides by
// shifting the bits right and raising start by the same amount.
void SrtcpReplayList::accept(std::uint32_t ssrc, std::uint32_t index) {
  Window& w = windows_[ssrc];
  std::uint32_t delta = index - w.start;  // index >= start: checked before
  if (delta >= kWindow) {
    // Slides just far enough for the new index to take the last bit. A delta equal to kWindow
    // shifts by 1 and forgets only the oldest index.
    const std::uint32_t shift = delta - (kWindow - 1);
    w.seen >>= shift;
    w.start += shift;
    delta = kWindow - 1;
  }
  w.seen.set(delta);
}

// The order matters: the replay test, then the tag, then decryption, and only then the replay list
// is updated. A datagram that fails the tag is left undecrypted and does not move the window.
Result<std::size_t> unprotect_rtcp(const SrtpSession& session, SrtcpReplayList& replay,
                                   std::span<std::uint8_t> datagram) {
  const std::size_t n = datagram.size();
  // 22 is the 8 clear bytes plus the 14-byte trailer, which keeps the offsets below inside the
  // datagram.
  if (n < 22) return make_error("srtcp packet too short");
  const std::uint32_t word = be32(datagram.data() + n - kSrtcpTrailerLen);
  const std::uint32_t index = word & kMaxSrtcpIndex;
  const std::uint32_t ssrc = be32(datagram.data() + 4);
  switch (replay.check(ssrc, index)) {
    case SrtcpReplayList::Verdict::fresh: break;
    case SrtcpReplayList::Verdict::replayed: return make_error(fmt::format("srtcp index {} replayed", index));
    case SrtcpReplayList::Verdict::too_old: return make_error(fmt::format("srtcp index {} too old", index));
  }
  const SrtpSession::Impl& k = session.impl();
  std::uint8_t tag[kSha1Len];
  std::lock_guard lock(k.cipher_lock);
  // Covers everything before the tag, including the index word, so the index read above is
  // confirmed here.
  k.rtcp.auth.mac(datagram.data(), n - kSrtpTagLen, nullptr, 0, tag);
  // CRYPTO_memcmp takes the same time wherever the bytes differ. Only the first kSrtpTagLen bytes
  // of the computed value are on the wire.
  if (CRYPTO_memcmp(tag, datagram.data() + n - kSrtpTagLen, kSrtpTagLen) != 0)
    return make_error("srtcp auth tag mismatch");
  const std::size_t inner = n - kSrtcpTrailerLen;
  // With the top bit clear the sender did not encrypt; the bytes are authenticated all the same
  // and stay as they are.
  if (word & 0x80000000u) {
    std::uint8_t iv[16];
    counter_block(k.rtcp.salt, ssrc, index, iv);
    ctr_xor(k.rtcp.cipher.ctx, iv, datagram.data() + 8, inner - 8);
  }
  replay.accept(ssrc, index);
  return inner;
}

}  // namespace app_lib::capture::wire
