// SRTP and SRTCP with AES_CM_128_HMAC_SHA1_80 (no MKI), sender side plus the
// SRTCP check of incoming RTCP with its replay list.
//
//   SrtpSession::create(key_text)   base64 of 16-byte master key + 14-byte salt
//                                   -> the six derived session keys, with the AES
//                                   key schedules and HMAC states prepared once.
//   SrtpTx                          per-SSRC sender state (rollover counter,
//                                   SRTCP index); protect_rtp / protect_rtcp
//                                   encrypt in place and append the tag.
//   unprotect_rtcp(session, replay, bytes)
//                                   checks and decrypts one SRTCP datagram and
//                                   gives the length of the RTCP inside; an
//                                   index seen before, or older than the
//                                   replay window, is refused.
//
// A session is immutable after creation and may be shared (std::shared_ptr);
// its internal cipher state is guarded, so concurrent use is safe. An SrtpTx
// belongs to the one thread that sends on its SSRC.
#pragma once

#include <array>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "capture/wire/result.hpp"

namespace app_lib::capture::wire {

inline constexpr std::size_t kSrtpTagLen = 10;       // HMAC-SHA1-80
inline constexpr std::size_t kSrtcpTrailerLen = 14;  // E|index word + tag
inline constexpr std::size_t kMasterKeyLen = 16;
inline constexpr std::size_t kMasterSaltLen = 14;
inline constexpr std::uint32_t kMaxSrtcpIndex = 0x7FFFFFFFu;  // 31 bits
inline constexpr std::uint32_t kMaxRoc = 0xFFFFFFFFu;

// Strict standard base64 (RFC 4648 alphabet): `padded` requires canonical
// padding, otherwise padding is not allowed. Error texts describe the fault.
Result<std::vector<std::uint8_t>> base64_decode(std::string_view text, bool padded);

// RFC 3711 4.3.1 key derivation with a key derivation rate of 0.
std::vector<std::uint8_t> kdf(std::span<const std::uint8_t, kMasterKeyLen> master_key,
                              std::span<const std::uint8_t, kMasterSaltLen> master_salt, std::uint8_t label,
                              std::size_t length);

class SrtpSession {
 public:
  // Key text: base64 (padded or unpadded) of exactly 30 bytes; surrounding
  // white space is ignored. Errors: "srtp key base64: {}" and
  // "srtp key material must be {} bytes, got {}".
  static Result<std::shared_ptr<const SrtpSession>> create(std::string_view key_text);

  ~SrtpSession();
  SrtpSession(const SrtpSession&) = delete;
  SrtpSession& operator=(const SrtpSession&) = delete;

  struct Impl;
  const Impl& impl() const { return *impl_; }

 private:
  explicit SrtpSession(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

class SrtpTx {
 public:
  explicit SrtpTx(std::uint32_t ssrc) : ssrc_(ssrc) {}
  // A context whose counters start at the given values (tests start one near
  // the end of the index space).
  SrtpTx(std::uint32_t ssrc, std::uint32_t roc, std::uint32_t srtcp_index)
      : ssrc_(ssrc), roc_(roc), srtcp_index_(srtcp_index & kMaxSrtcpIndex) {}

  // Encrypts the RTP payload in place and appends the 10-byte tag. Errors:
  // "rtp packet too short", "not an RTPv2 packet", "truncated rtp extension",
  // "truncated rtp header", "srtp tx context is for ssrc {}, packet has {}",
  // and "srtp index space exhausted" past the last rollover (the indices
  // never start again).
  Status protect_rtp(const SrtpSession& session, std::vector<std::uint8_t>& packet);

  // Encrypts bytes 8.. in place, appends E|index and the tag (14 bytes in all).
  // Errors: "rtcp packet too short"; "srtcp index space exhausted" once the
  // last 31-bit index has been used (the index never starts again at 0).
  Status protect_rtcp(const SrtpSession& session, std::vector<std::uint8_t>& packet);

  std::uint32_t ssrc() const { return ssrc_; }
  std::uint32_t roc() const { return roc_; }
  std::uint32_t srtcp_index() const { return srtcp_index_; }
  bool fresh() const { return fresh_; }
  std::uint16_t highest_seq() const { return highest_seq_; }

 private:
  bool fresh_ = true;
  bool srtcp_spent_ = false;
  std::uint16_t highest_seq_ = 0;
  std::uint32_t ssrc_;
  std::uint32_t roc_ = 0;
  std::uint32_t srtcp_index_ = 0;
};

// The replay list of incoming SRTCP, one window per sender SSRC as libsrtp
// keeps it: the 128 indices from the window's start, which moves up with the
// highest index accepted. An index below the window is too old; one inside it
// that was accepted before is a replay. Belongs to the one receiving thread.
class SrtcpReplayList {
 public:
  static constexpr std::uint32_t kWindow = 128;
  enum class Verdict { fresh, replayed, too_old };

  Verdict check(std::uint32_t ssrc, std::uint32_t index) const;
  // Records an index that check() found fresh and that was authenticated.
  void accept(std::uint32_t ssrc, std::uint32_t index);

 private:
  struct Window {
    std::uint32_t start = 0;
    std::bitset<kWindow> seen;  // bit i: index start + i was accepted
  };
  std::map<std::uint32_t, Window> windows_;
};

// Checks one incoming SRTCP datagram with the receive session and its replay
// list; on success the RTCP compound packet is bytes [0, returned length) of
// `datagram` (decrypted in place when the E bit is set) and the index is
// recorded. Errors: "srtcp packet too short", "srtcp index {} replayed",
// "srtcp index {} too old", "srtcp auth tag mismatch".
Result<std::size_t> unprotect_rtcp(const SrtpSession& session, SrtcpReplayList& replay,
                                   std::span<std::uint8_t> datagram);

}  // namespace app_lib::capture::wire
