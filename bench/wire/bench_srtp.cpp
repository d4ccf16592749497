// SRTP protect of RTP packets and SRTCP unprotect: ours and libsrtp2 side by
// side, same keys, same packets, one binary.
#include <benchmark/benchmark.h>
#include <srtp2/srtp.h>

#include <cstring>
#include <memory>
#include <vector>

#include "capture/wire/srtp.hpp"

using namespace app_lib::capture::wire;

namespace {

// Times protecting RTP and unprotecting SRTCP in place, with one pair of cases per direction. Each
// iteration copies a prepared packet into a reused buffer, because the call overwrites it, so both
// sides of a pair pay for the copy. The unprotect pair shares one list of packets made by
// libsrtp's sender, and both start with fresh replay state whenever the list is used up.
constexpr char kKeyText[] = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwd";
// The raw form for libsrtp, whose default policy reads 16 bytes of master key and then 14 of salt.
const std::vector<std::uint8_t> kKey = [] {
  std::vector<std::uint8_t> k(30);
  for (int i = 0; i < 30; ++i) k[i] = static_cast<std::uint8_t>(i);
  return k;
}();
// The same value as bytes 8 to 11 of the header in rtp_packet; change both together.
constexpr std::uint32_t kSsrc = 0x01020304;

// total must be at least 20, the size of the header copied over the filler. A 200-byte packet
// carries 180 bytes of payload.
std::vector<std::uint8_t> rtp_packet(std::size_t total, std::uint16_t seq) {
  std::vector<std::uint8_t> p(total, 0xA5);
  // 0x90 is version 2 with the extension bit set: 12 fixed bytes, a 4-byte extension header
  // announcing one word, then that word. The sequence number is big-endian.
  const std::uint8_t hdr[20] = {0x90,
                                96,
                                static_cast<std::uint8_t>(seq >> 8),
                                static_cast<std::uint8_t>(seq),
                                0,
                                0,
                                0x12,
                                0x34,
                                0x01,
                                0x02,
                                0x03,
                                0x04,
                                0x10,
                                0x00,
                                0x00,
                                0x01,
                                0x03,
                                0x02,
                                0x00,
                                0x01};
  std::memcpy(p.data(), hdr, sizeof hdr);
  return p;
}

std::vector<std::uint8_t> rtcp_compound() {
  // A receiver report with one block followed by a generic NACK: 52 bytes.
  std::vector<std::uint8_t> p = {0x81, 0xC9, 0x00, 0x07, 0x0A, 0x0B, 0x0C, 0x0D};
  p.insert(p.end(), {0x01, 0x02, 0x03, 0x04, 12});
  // The length field 7 means eight 32-bit words, 32 bytes. 13 are written so far, and zeros fill
  // the rest of the report block.
  p.resize(32, 0);
  p.insert(p.end(), {0x81, 0xCD, 0x00, 0x04, 0x0A, 0x0B, 0x0C, 0x0D, 0x01, 0x02, 0x03, 0x04, 0x00, 0x10, 0x00, 0x03});
  return p;
}

srtp_t make_libsrtp(bool outbound) {
  // A function-local static, so srtp_init runs once, before the first srtp_create.
  static const bool inited = srtp_init() == srtp_err_status_ok;
  (void)inited;
  srtp_policy_t policy;
  // Zeroing also leaves policy.next null, which ends libsrtp's list of policies.
  std::memset(&policy, 0, sizeof policy);
  srtp_crypto_policy_set_rtp_default(&policy.rtp);
  srtp_crypto_policy_set_rtcp_default(&policy.rtcp);
  // A wildcard matches any SSRC but in one direction only, so protecting and unprotecting need
  // separate sessions.
  policy.ssrc.type = outbound ? ssrc_any_outbound : ssrc_any_inbound;
  // policy.key is a pointer to non-const bytes, hence the copy, which must live until srtp_create
  // returns.
  std::vector<std::uint8_t> key = kKey;
  policy.key = key.data();
  policy.window_size = 1024;
  policy.allow_repeat_tx = 1;
  srtp_t s = nullptr;
  if (srtp_create(&s, &policy) != srtp_err_status_ok) std::abort();
  return s;
}

void BM_ProtectRtp_Ours(benchmark::State& state) {
  const auto session = SrtpSession::create(kKeyText).value();
  SrtpTx tx(kSsrc);
  const auto size = static_cast<std::size_t>(state.range(0));
  auto tmpl = rtp_packet(size, 0);
  std::vector<std::uint8_t> buf;
  // Room for up to 16 bytes of growth, so that protecting does not reallocate inside the timed
  // loop.
  buf.reserve(size + 16);
  std::uint16_t seq = 0;
  for (auto _ : state) {
    buf.assign(tmpl.begin(), tmpl.end());
    buf[2] = static_cast<std::uint8_t>(seq >> 8);
    buf[3] = static_cast<std::uint8_t>(seq);
    // Wraps from 65535 to 0, as in a long stream.
    ++seq;
    if (!tx.protect_rtp(*session, buf).ok()) state.SkipWithError("protect failed");
    benchmark::DoNotOptimize(buf.data());
  }
  // Counts the packet size before protection, as the libsrtp case does, so the throughputs
  // compare.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

void BM_ProtectRtp_Libsrtp(benchmark::State& state) {
  srtp_t s = make_libsrtp(true);
  const auto size = static_cast<std::size_t>(state.range(0));
  auto tmpl = rtp_packet(size, 0);
  // srtp_protect appends its tag in the same buffer without checking the capacity; the default
  // policy's tag takes 10 of the 16 spare bytes.
  std::vector<std::uint8_t> buf(size + 16);
  std::uint16_t seq = 0;
  for (auto _ : state) {
    std::memcpy(buf.data(), tmpl.data(), size);
    buf[2] = static_cast<std::uint8_t>(seq >> 8);
    buf[3] = static_cast<std::uint8_t>(seq);
    ++seq;
    // Read as the input length and overwritten with the protected one, 200 becoming 210, so it is
    // set anew each time.
    int len = static_cast<int>(size);
    if (srtp_protect(s, buf.data(), &len) != srtp_err_status_ok) state.SkipWithError("protect failed");
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
  srtp_dealloc(s);
}

// SRTCP packets with indices 1..N from libsrtp's sender, used by both sides.
const std::vector<std::vector<std::uint8_t>>& srtcp_packets() {
  // Built on the first call and then shared. Both callers fetch it before their loops, which keeps
  // the building out of the timing.
  static const auto packets = [] {
    std::vector<std::vector<std::uint8_t>> out;
    srtp_t tx = make_libsrtp(true);
    for (int i = 0; i < 65536; ++i) {
      auto p = rtcp_compound();
      int len = static_cast<int>(p.size());
      // Spare room for the SRTCP trailer, a 4-byte index word and a 10-byte tag; the resize after
      // protection trims the packet to its real length.
      p.resize(p.size() + 32);
      if (srtp_protect_rtcp(tx, p.data(), &len) != srtp_err_status_ok) std::abort();
      p.resize(static_cast<std::size_t>(len));
      out.push_back(std::move(p));
    }
    srtp_dealloc(tx);
    return out;
  }();
  return packets;
}

void BM_UnprotectRtcp_Ours(benchmark::State& state) {
  const auto session = SrtpSession::create(kKeyText).value();
  const auto& packets = srtcp_packets();
  std::vector<std::uint8_t> buf(128);
  auto replay = std::make_unique<SrtcpReplayList>();
  std::size_t i = 0;
  for (auto _ : state) {
    // The 65,537th iteration would present the first packet again, which replay protection
    // rejects.
    if (i == packets.size()) {  // indices would repeat: a fresh replay list (not timed)
      state.PauseTiming();
      replay = std::make_unique<SrtcpReplayList>();
      i = 0;
      state.ResumeTiming();
    }
    const auto& p = packets[i++];
    std::memcpy(buf.data(), p.data(), p.size());
    auto r = unprotect_rtcp(*session, *replay, std::span<std::uint8_t>(buf.data(), p.size()));
    if (!r.ok()) state.SkipWithError("unprotect failed");
    benchmark::DoNotOptimize(r);
  }
}

void BM_UnprotectRtcp_Libsrtp(benchmark::State& state) {
  const auto& packets = srtcp_packets();
  srtp_t rx = make_libsrtp(false);
  std::vector<std::uint8_t> buf(128);
  std::size_t i = 0;
  for (auto _ : state) {
    if (i == packets.size()) {  // indices would repeat: a fresh receiver (not timed)
      state.PauseTiming();
      srtp_dealloc(rx);
      rx = make_libsrtp(false);
      i = 0;
      state.ResumeTiming();
    }
    const auto& p = packets[i++];
    std::memcpy(buf.data(), p.data(), p.size());
    // Set from the stored packet each time, because srtp_unprotect_rtcp replaces it with the
    // shorter plain length.
    int len = static_cast<int>(p.size());
    if (srtp_unprotect_rtcp(rx, buf.data(), &len) != srtp_err_status_ok) state.SkipWithError("unprotect failed");
    benchmark::DoNotOptimize(len);
  }
  // Frees the current receiver; earlier ones were freed when they were replaced.
  srtp_dealloc(rx);
}

}  // namespace

// Both protect cases take the same two packet sizes in bytes, so their results pair up.
BENCHMARK(BM_ProtectRtp_Ours)->Arg(200)->Arg(1330);
BENCHMARK(BM_ProtectRtp_Libsrtp)->Arg(200)->Arg(1330);
BENCHMARK(BM_UnprotectRtcp_Ours);
BENCHMARK(BM_UnprotectRtcp_Libsrtp);

BENCHMARK_MAIN();
