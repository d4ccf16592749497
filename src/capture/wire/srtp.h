// SRTP and SRTCP with AES_CM_128_HMAC_SHA1_80 (no MKI), sender side plus the
// stateless SRTCP check of incoming RTCP.
//
//   SrtpSession::create(key_text)   base64 of 16-byte master key + 14-byte salt
//                                   -> the six derived session keys, with the AES
//                                   key schedules and HMAC states prepared once.
//   SrtpTx                          per-SSRC sender state (rollover counter,
//                                   SRTCP index); protect_rtp / protect_rtcp
//                                   encrypt in place and append the tag.
//   unprotect_rtcp(session, bytes)  checks and decrypts one SRTCP datagram and
//                                   gives the length of the RTCP inside.
//
// A session is immutable after creation and may be shared (std::shared_ptr);
// its internal cipher state is guarded, so concurrent use is safe. An SrtpTx
// belongs to the one thread that sends on its SSRC.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "capture/wire/result.h"

namespace app_lib::capture::wire {

inline constexpr std::size_t kSrtpTagLen = 10;         // HMAC-SHA1-80
inline constexpr std::size_t kSrtcpTrailerLen = 14;    // E|index word + tag
inline constexpr std::size_t kMasterKeyLen = 16;
inline constexpr std::size_t kMasterSaltLen = 14;

// Strict standard base64 (RFC 4648 alphabet): `padded` requires canonical
// padding, otherwise padding is not allowed. Error texts describe the fault.
Result<std::vector<std::uint8_t>> base64_decode(std::string_view text, bool padded);

// RFC 3711 4.3.1 key derivation with a key derivation rate of 0.
std::vector<std::uint8_t> kdf(std::span<const std::uint8_t, kMasterKeyLen> master_key,
                              std::span<const std::uint8_t, kMasterSaltLen> master_salt,
                              std::uint8_t label, std::size_t length);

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

  // Encrypts the RTP payload in place and appends the 10-byte tag. Errors:
  // "rtp packet too short", "not an RTPv2 packet", "truncated rtp extension",
  // "truncated rtp header", "srtp tx context is for ssrc {}, packet has {}".
  Status protect_rtp(const SrtpSession& session, std::vector<std::uint8_t>& packet);

  // Encrypts bytes 8.. in place, appends E|index and the tag (14 bytes in all).
  // Error: "rtcp packet too short".
  Status protect_rtcp(const SrtpSession& session, std::vector<std::uint8_t>& packet);

  std::uint32_t ssrc() const { return ssrc_; }
  std::uint32_t roc() const { return roc_; }
  std::uint32_t srtcp_index() const { return srtcp_index_; }
  bool fresh() const { return fresh_; }
  std::uint16_t highest_seq() const { return highest_seq_; }

 private:
  bool fresh_ = true;
  std::uint16_t highest_seq_ = 0;
  std::uint32_t ssrc_;
  std::uint32_t roc_ = 0;
  std::uint32_t srtcp_index_ = 0;
};

// Checks one incoming SRTCP datagram with the receive session; on success the
// RTCP compound packet is bytes [0, returned length) of `datagram` (decrypted
// in place when the E bit is set). Errors: "srtcp packet too short",
// "srtcp auth tag mismatch". Keeps no state.
Result<std::size_t> unprotect_rtcp(const SrtpSession& session, std::span<std::uint8_t> datagram);

}  // namespace app_lib::capture::wire
