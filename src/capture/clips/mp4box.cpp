#include "mp4box.hpp"

#include <cstring>

namespace app_lib::capture::clips::mp4box {

namespace {
constexpr const char* kEof = "unexpected end of file";
constexpr const char* kOverrun = "box overruns file";

bool fits(Bytes buf, uint64_t offset, uint64_t len) {
  return offset <= buf.size() && buf.size() - offset >= len;
}
}  // namespace

Result<uint32_t> be_u32(Bytes buf, uint64_t offset) {
  if (!fits(buf, offset, 4)) return Error{kEof};
  const uint8_t* p = buf.data() + offset;
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

Result<uint64_t> be_u64(Bytes buf, uint64_t offset) {
  if (!fits(buf, offset, 8)) return Error{kEof};
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | buf[offset + i];
  return v;
}

Result<std::optional<BoxSpan>> read_box(Bytes buf, uint64_t pos, uint64_t range_end) {
  if (pos >= range_end) return std::optional<BoxSpan>{};
  const uint64_t room = range_end - pos;
  if (room < 8) return Error{"truncated box header"};
  CLIPS_TRY(size32, be_u32(buf, pos));
  if (!fits(buf, pos + 4, 4)) return Error{kEof};
  BoxSpan box;
  std::memcpy(box.fourcc.data(), buf.data() + pos + 4, 4);
  uint64_t size = size32;
  uint64_t header = 8;
  if (size32 == 1) {
    CLIPS_TRY(size64, be_u64(buf, pos + 8));
    if (size64 < 16) return Error{kOverrun};
    size = size64;
    header = 16;
  } else if (size32 == 0) {
    size = room;
  } else if (size32 < 8) {
    return Error{kOverrun};
  }
  if (size > room) return Error{kOverrun};
  box.start = pos;
  box.payload = pos + header;
  box.end = pos + size;
  return std::optional<BoxSpan>{box};
}

Result<std::optional<BoxSpan>> find_child(Bytes buf, uint64_t pos, uint64_t range_end,
                                          std::string_view fourcc) {
  for (;;) {
    CLIPS_TRY(box, read_box(buf, pos, range_end));
    if (!box || box->is(fourcc)) return box;
    pos = box->end;
  }
}

}  // namespace app_lib::capture::clips::mp4box
