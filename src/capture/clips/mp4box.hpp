#pragma once
// Box reader for ISO-BMFF files held whole in memory. Boxes are described by
// absolute offsets into the caller's buffer; nothing is copied.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "result.hpp"

namespace app_lib::capture::clips::mp4box {

using Bytes = std::span<const uint8_t>;

struct BoxSpan {
  uint64_t start = 0;    // offset of the size field
  uint64_t payload = 0;  // first byte after the header
  uint64_t end = 0;      // one past the last byte
  std::array<char, 4> fourcc{};

  bool is(std::string_view code) const { return code.size() == 4 && std::string_view(fourcc.data(), 4) == code; }
};

// No box when pos >= range_end; otherwise the box at pos or an error text.
// range_end must not exceed buf.size().
Result<std::optional<BoxSpan>> read_box(Bytes buf, uint64_t pos, uint64_t range_end);

// The first box of type fourcc among the siblings from pos to range_end.
Result<std::optional<BoxSpan>> find_child(Bytes buf, uint64_t pos, uint64_t range_end, std::string_view fourcc);

Result<uint32_t> be_u32(Bytes buf, uint64_t offset);
Result<uint64_t> be_u64(Bytes buf, uint64_t offset);

// Fixed fields read only inside their own box, so a short box can never lend
// bytes of its neighbour ("unexpected end of file" otherwise).
Result<uint32_t> u32_in(Bytes buf, const BoxSpan& box, uint64_t offset);
Result<uint64_t> u64_in(Bytes buf, const BoxSpan& box, uint64_t offset);
// The version byte of a full box; "truncated <name>" when it has no payload.
Result<uint8_t> version_of(Bytes buf, const BoxSpan& box, const char* name);
// The first child of type fourcc, or the error text `missing`.
Result<BoxSpan> require_child(Bytes buf, const BoxSpan& parent, const char* fourcc, const char* missing);

// What both clip readers (trim and the fragmented-MP4 reader) take from a
// trak box: the track id (tkhd), the media timescale (mdhd; 0 reads as 1),
// whether the handler is video (hdlr "vide"), and the boxes they came from.
struct TrackHeader {
  uint32_t track_id = 0;
  uint32_t timescale = 1;
  bool is_video = false;
  BoxSpan tkhd, mdia, hdlr;
};
Result<TrackHeader> read_track_header(Bytes buf, const BoxSpan& trak);

// A track fragment header (tfhd), read inside its box: flags, track id and
// the sample defaults it carries. Both clip readers take it from here.
struct TrackFragmentHeader {
  uint32_t flags = 0;  // tf_flags (24 bits)
  uint32_t track_id = 0;
  std::optional<uint32_t> default_duration, default_size, default_flags;
};
Result<TrackFragmentHeader> read_tfhd(Bytes buf, const BoxSpan& tfhd);

// The fixed part of a track run (trun), read inside its box: version, flags,
// sample count, data offset and first-sample flags when present, and where the
// sample records start and how long each one is.
struct TrackRun {
  uint8_t version = 0;
  uint32_t flags = 0;  // tr_flags (24 bits)
  uint32_t sample_count = 0;
  std::optional<int32_t> data_offset;
  std::optional<uint32_t> first_sample_flags;
  uint64_t records = 0;     // offset of the first sample record
  uint64_t record_len = 0;  // bytes per record: 4 per field its flags name
};
Result<TrackRun> read_trun(Bytes buf, const BoxSpan& trun);

}  // namespace app_lib::capture::clips::mp4box
