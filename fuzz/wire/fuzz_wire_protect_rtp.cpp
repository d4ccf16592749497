// SRTP protection of arbitrary packets: the header checks, the rollover
// tracking over a run of packets and the in-place encryption.
#include <cstdint>
#include <vector>

#include "capture/wire/srtp.hpp"

using namespace app_lib::capture::wire;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto session = SrtpSession::create("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwd").value();
  // The input is a list of packets, each preceded by a one-byte length.
  const std::uint32_t ssrc = 0x01020304;
  SrtpTx tx(ssrc);
  std::size_t off = 0;
  while (off < size) {
    const std::size_t len = data[off++];
    const std::size_t take = len < size - off ? len : size - off;
    std::vector<std::uint8_t> packet(data + off, data + off + take);
    off += take;
    if (packet.size() >= 12) {  // aim most packets at the context's SSRC
      packet[8] = static_cast<std::uint8_t>(ssrc >> 24);
      packet[9] = static_cast<std::uint8_t>(ssrc >> 16);
      packet[10] = static_cast<std::uint8_t>(ssrc >> 8);
      packet[11] = static_cast<std::uint8_t>(ssrc);
      if (len & 1) packet[11] ^= 1;
    }
    const std::size_t before = packet.size();
    auto st = tx.protect_rtp(*session, packet);
    if (st.ok() != (packet.size() == before + kSrtpTagLen)) __builtin_trap();
    if (!st.ok() && packet.size() != before) __builtin_trap();
  }
  return 0;
}
