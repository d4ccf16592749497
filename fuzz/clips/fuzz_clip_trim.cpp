// Trim over arbitrary bytes: the first 16 bytes are the start and end in
// milliseconds (little-endian), the rest is the clip. A trim either fails with
// a text or yields a file that is no longer than the input and trims again.

#include <cstdint>

#include <cstdlib>
#include <cstring>
#include <limits>

#include "clip_trim.hpp"
#include "mp4box.hpp"

using namespace app_lib::capture::clips;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 16) return 0;
  uint64_t start = 0, end = 0;
  std::memcpy(&start, data, 8);
  std::memcpy(&end, data + 8, 8);
  // Keep the times mostly within a clip's range so that selection is exercised.
  if (!(start & (1ull << 63))) start %= 100000;
  if (!(end & (1ull << 63))) end %= 100000;
  if (end <= start) return 0;
  std::span<const uint8_t> clip(data + 16, size - 16);
  auto out = clip_trim::trim_fmp4(clip, start, end);
  if (!out) return 0;
  if (out->size() > clip.size()) std::abort();
  for (uint64_t pos = 0;;) {
    auto box = mp4box::read_box(*out, pos, out->size());
    if (!box) std::abort();
    if (!*box) break;
    pos = (*box)->end;
  }
  if (!clip_trim::trim_fmp4(*out, 0, std::numeric_limits<uint64_t>::max())) std::abort();
  return 0;
}
