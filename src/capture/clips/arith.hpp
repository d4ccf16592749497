#pragma once
// Time arithmetic of the clip modules: products are formed in 128 bits and
// results that do not fit 64 bits saturate.

#include <cstdint>
#include <limits>

namespace app_lib::capture::clips {

inline uint64_t sat_u64(unsigned __int128 v) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  return v > kMax ? kMax : static_cast<uint64_t>(v);
}

// a * b / c, truncating; c must not be 0.
inline uint64_t mul_div(uint64_t a, uint64_t b, uint64_t c) {
  return sat_u64(static_cast<unsigned __int128>(a) * b / c);
}

inline uint64_t sat_add(uint64_t a, uint64_t b) {
  uint64_t r;
  return __builtin_add_overflow(a, b, &r) ? std::numeric_limits<uint64_t>::max() : r;
}

}  // namespace app_lib::capture::clips
