/*
 * Parses box headers and a few fixed-layout boxes out of a byte buffer, returning absolute offsets
 * or an error text. read_box turns the bytes at a position into a bounded span, find_child and
 * require_child step through siblings with it, and the readers for trak, tfhd and trun take their
 * fields through box-limited reads. No state is kept between calls.
 */
#include "mp4box.hpp"

#include <cstring>
#include <string>

namespace app_lib::capture::clips::mp4box {

namespace {
constexpr const char* kEof = "unexpected end of file";
constexpr const char* kOverrun = "box overruns file";

// Subtracts only after offset is known to be within the buffer, so a huge offset or len cannot
// wrap the way offset + len could.
bool fits(Bytes buf, uint64_t offset, uint64_t len) { return offset <= buf.size() && buf.size() - offset >= len; }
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
  TOLVA_TRY(size32, be_u32(buf, pos));
  // be_u32 vouched for the size field only; memcpy checks nothing, so the type's four bytes need
  // their own test.
  if (!fits(buf, pos + 4, 4)) return Error{kEof};
  BoxSpan box;
  std::memcpy(box.fourcc.data(), buf.data() + pos + 4, 4);
  uint64_t size = size32;
  uint64_t header = 8;
  // Size 1 means a 64-bit size follows the type, making the header 16 bytes; size 0 means the box
  // runs to range_end.
  if (size32 == 1) {
    TOLVA_TRY(size64, be_u64(buf, pos + 8));
    if (size64 < 16) return Error{kOverrun};
    size = size64;
    header = 16;
  } else if (size32 == 0) {
    size = room;
  } else if (size32 < 8) {
    return Error{kOverrun};
  }
  // Keeps a child inside its parent. With the minimum sizes above, end lies at least 8 bytes past
  // pos, so loops that continue from end always advance.
  if (size > room) return Error{kOverrun};
  box.start = pos;
  box.payload = pos + header;
  box.end = pos + size;
  return std::optional<BoxSpan>{box};
}

Result<std::optional<BoxSpan>> find_child(Bytes buf, uint64_t pos, uint64_t range_end, std::string_view fourcc) {
  for (;;) {
    TOLVA_TRY(box, read_box(buf, pos, range_end));
    if (!box || box->is(fourcc)) return box;
    pos = box->end;
  }
}

Result<uint32_t> u32_in(Bytes buf, const BoxSpan& box, uint64_t offset) {
  if (offset > box.end || box.end - offset < 4) return Error{kEof};
  return be_u32(buf, offset);
}

Result<uint64_t> u64_in(Bytes buf, const BoxSpan& box, uint64_t offset) {
  if (offset > box.end || box.end - offset < 8) return Error{kEof};
  return be_u64(buf, offset);
}

Result<uint8_t> version_of(Bytes buf, const BoxSpan& box, const char* name) {
  if (box.payload >= box.end || box.payload >= buf.size()) return Error{std::string("truncated ") + name};
  return buf[box.payload];
}

Result<BoxSpan> require_child(Bytes buf, const BoxSpan& parent, const char* fourcc, const char* missing) {
  TOLVA_TRY(found, find_child(buf, parent.payload, parent.end, fourcc));
  if (!found) return Error{missing};
  return *found;
}

Result<TrackHeader> read_track_header(Bytes b, const BoxSpan& trak) {
  TrackHeader t;
  TOLVA_TRY(tkhd, require_child(b, trak, "tkhd", "trak missing tkhd"));
  TOLVA_TRY(tkhd_v, version_of(b, tkhd, "tkhd"));
  // After 4 bytes of version and flags come two times, 8 bytes each in version 1 and 4 each
  // otherwise: 4 + 16 = 20 or 4 + 8 = 12. The mdhd timescale sits at the same offsets.
  TOLVA_TRY(track_id, u32_in(b, tkhd, tkhd.payload + (tkhd_v == 1 ? 20 : 12)));
  t.track_id = track_id;
  t.tkhd = tkhd;

  TOLVA_TRY(mdia, require_child(b, trak, "mdia", "trak missing mdia"));
  TOLVA_TRY(mdhd, require_child(b, mdia, "mdhd", "mdia missing mdhd"));
  TOLVA_TRY(mdhd_v, version_of(b, mdhd, "mdhd"));
  TOLVA_TRY(timescale, u32_in(b, mdhd, mdhd.payload + (mdhd_v == 1 ? 20 : 12)));
  t.timescale = timescale == 0 ? 1 : timescale;
  t.mdia = mdia;

  TOLVA_TRY(hdlr, require_child(b, mdia, "hdlr", "mdia missing hdlr"));
  if (hdlr.end - hdlr.payload < 12) return Error{"truncated hdlr"};
  t.is_video = std::memcmp(b.data() + hdlr.payload + 8, "vide", 4) == 0;
  t.hdlr = hdlr;
  return t;
}

Result<TrackFragmentHeader> read_tfhd(Bytes b, const BoxSpan& tfhd) {
  TrackFragmentHeader h;
  TOLVA_TRY(word, u32_in(b, tfhd, tfhd.payload));
  h.flags = word & 0xFFFFFF;
  TOLVA_TRY(track_id, u32_in(b, tfhd, tfhd.payload + 4));
  h.track_id = track_id;
  // Optional fields are packed in flag order, so skipped ones must still move off. With flags
  // 0x02002A the duration is at payload + 12 and the sample flags at payload + 16.
  uint64_t off = tfhd.payload + 8;
  if (h.flags & 0x000001) off += 8;  // base data offset
  if (h.flags & 0x000002) off += 4;  // sample description index
  std::optional<uint32_t>* defaults[] = {&h.default_duration, &h.default_size, &h.default_flags};
  const uint32_t bits[] = {0x000008, 0x000010, 0x000020};
  for (size_t i = 0; i < 3; ++i) {
    if (!(h.flags & bits[i])) continue;
    TOLVA_TRY(v, u32_in(b, tfhd, off));
    *defaults[i] = v;
    off += 4;
  }
  return h;
}

Result<TrackRun> read_trun(Bytes b, const BoxSpan& trun) {
  TrackRun r;
  TOLVA_TRY(word, u32_in(b, trun, trun.payload));
  r.version = static_cast<uint8_t>(word >> 24);
  r.flags = word & 0xFFFFFF;
  TOLVA_TRY(count, u32_in(b, trun, trun.payload + 4));
  r.sample_count = count;
  uint64_t off = trun.payload + 8;
  if (r.flags & 0x001) {
    TOLVA_TRY(v, u32_in(b, trun, off));
    r.data_offset = static_cast<int32_t>(v);
    off += 4;
  }
  if (r.flags & 0x004) {
    TOLVA_TRY(v, u32_in(b, trun, off));
    r.first_sample_flags = v;
    off += 4;
  }
  r.records = off;
  // Flags 0x301 give a data offset at payload + 8, records from payload + 12 and 8 bytes per
  // record. The sample count is not checked against the box here; read_traf does that.
  r.record_len = 4u * (((r.flags & 0x100) ? 1 : 0) + ((r.flags & 0x200) ? 1 : 0) + ((r.flags & 0x400) ? 1 : 0) +
                       ((r.flags & 0x800) ? 1 : 0));
  return r;
}

}  // namespace app_lib::capture::clips::mp4box
