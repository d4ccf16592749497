// Incoming RTCP: the SRTCP check and the compound parser on arbitrary bytes.
// Odd first byte: the rest is first wrapped as valid SRTCP so that the parser
// behind the check sees it too.
#include <cstdint>
#include <vector>

#include "capture/wire/rtcp.h"
#include "capture/wire/srtp.h"

using namespace app_lib::capture::wire;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto session = SrtpSession::create("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwd").value();
  if (size == 0) return 0;
  std::vector<std::uint8_t> bytes(data + 1, data + size);
  RtcpFeedback fb;
  if ((data[0] & 1) && bytes.size() >= 8) {
    SrtpTx tx(0);
    if (!tx.protect_rtcp(*session, bytes).ok()) __builtin_trap();
  } else {
    parse_compound(bytes, fb, 0x12345678);
  }
  SrtcpReplayList replay;
  auto inner = unprotect_rtcp(*session, replay, bytes);
  // The same datagram a second time is a replay.
  if (inner.ok() && unprotect_rtcp(*session, replay, bytes).ok()) __builtin_trap();
  if (inner.ok()) {
    if (inner.value() > bytes.size()) __builtin_trap();
    parse_compound(std::span<const std::uint8_t>(bytes.data(), inner.value()), fb, 0x12345678);
  }
  return 0;
}
