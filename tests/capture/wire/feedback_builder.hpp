// RTCP the way the media server sends it, for the tests' own receivers:
// transport-wide congestion control feedback and a receiver report.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

namespace wire_test {

inline void put16(std::vector<std::uint8_t>& b, std::uint16_t v) {
  b.insert(b.end(), {static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)});
}
inline void put32(std::vector<std::uint8_t>& b, std::uint32_t v) {
  put16(b, static_cast<std::uint16_t>(v >> 16));
  put16(b, static_cast<std::uint16_t>(v));
}

// Transport-wide feedback about `media_ssrc` for consecutive sequence numbers
// from `base`; an arrival below 0 marks a lost packet. Two-bit status vector
// chunks, one- or two-byte deltas.
inline std::vector<std::uint8_t> twcc_feedback(std::uint32_t media_ssrc, std::uint16_t base,
                                               const std::vector<std::int64_t>& arrival_us, std::uint8_t fb_count) {
  std::int64_t first = -1;
  for (auto a : arrival_us)
    if (a >= 0) {
      first = a;
      break;
    }
  const std::int64_t ref = first < 0 ? 0 : first / 64'000;
  std::int64_t t = ref * 64'000;
  std::vector<std::uint8_t> symbols;
  std::vector<std::uint8_t> deltas;
  for (auto a : arrival_us) {
    if (a < 0) {
      symbols.push_back(0);
      continue;
    }
    std::int64_t d = (a - t) / 250;
    if (d >= 0 && d <= 255) {
      symbols.push_back(1);
      deltas.push_back(static_cast<std::uint8_t>(d));
    } else {
      d = std::clamp<std::int64_t>(d, -32768, 32767);
      symbols.push_back(2);
      put16(deltas, static_cast<std::uint16_t>(static_cast<std::int16_t>(d)));
    }
    t += d * 250;
  }
  std::vector<std::uint8_t> body;
  put32(body, 0xFEEDBEEF);
  put32(body, media_ssrc);
  put16(body, base);
  put16(body, static_cast<std::uint16_t>(arrival_us.size()));
  body.insert(body.end(), {static_cast<std::uint8_t>(ref >> 16), static_cast<std::uint8_t>(ref >> 8),
                           static_cast<std::uint8_t>(ref), fb_count});
  for (std::size_t i = 0; i < symbols.size(); i += 7) {
    std::uint16_t chunk = 0xC000;
    for (std::size_t k = 0; k < 7 && i + k < symbols.size(); ++k)
      chunk |= static_cast<std::uint16_t>(symbols[i + k] << (2 * (6 - k)));
    put16(body, chunk);
  }
  body.insert(body.end(), deltas.begin(), deltas.end());
  while (body.size() % 4) body.push_back(0);
  std::vector<std::uint8_t> p = {0x8F, 205};
  put16(p, static_cast<std::uint16_t>(body.size() / 4));
  p.insert(p.end(), body.begin(), body.end());
  return p;
}

// A receiver report with one block about `media_ssrc` carrying `fraction`.
inline std::vector<std::uint8_t> receiver_report(std::uint32_t media_ssrc, std::uint8_t fraction) {
  std::vector<std::uint8_t> p = {0x81, 201, 0x00, 0x07};
  put32(p, 0xFEEDBEEF);
  put32(p, media_ssrc);
  p.push_back(fraction);
  p.resize(32, 0);
  return p;
}

}  // namespace wire_test
