// Reader half of mp4mux: tracks from moov, samples from the moof boxes.

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>

#include "arith.hpp"
#include "mp4box.hpp"
#include "mp4mux.hpp"

namespace app_lib::capture::clips::mp4mux {

using mp4box::be_u32;
using mp4box::be_u64;
using mp4box::BoxSpan;
using mp4box::Bytes;

namespace {

constexpr const char* kEof = "unexpected end of file";

// Appends the UTF-8 encoding of code point cp.
void put_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Decodes bytes as UTF-8; every maximal invalid subsequence becomes U+FFFD.
std::string utf8_lossy(Bytes s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const uint8_t c = s[i];
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    int need = 0;
    uint32_t cp = 0;
    // Only the second byte has a range that depends on the lead. The narrower limits below refuse
    // overlong forms (E0, F0), surrogates (ED) and values above U+10FFFF (F4).
    uint8_t lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      need = 1;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      need = 2;
      cp = c & 0x0F;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      need = 3;
      cp = c & 0x07;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      put_utf8(out, 0xFFFD);
      ++i;
      continue;
    }
    size_t j = i + 1;
    bool ok = true;
    for (int k = 0; k < need; ++k, ++j) {
      const uint8_t lo_k = k == 0 ? lo : 0x80, hi_k = k == 0 ? hi : 0xBF;
      // The byte that breaks a sequence is not consumed: j stays on it and it is decoded afresh.
      // E2 82 41 gives one U+FFFD and then "A".
      if (j >= s.size() || s[j] < lo_k || s[j] > hi_k) {
        ok = false;
        break;
      }
      cp = (cp << 6) | (s[j] & 0x3F);
    }
    if (!ok) {
      put_utf8(out, 0xFFFD);
      i = j;  // the valid prefix of the sequence is one replacement
      continue;
    }
    put_utf8(out, cp);
    i = j;
  }
  return out;
}

// Rounds to the nearest microsecond: 2 ticks at timescale 3 give 2000001 / 3 = 666667. The product
// is formed in 128 bits because it can exceed 64. timescale must not be 0, which read_track_header
// ensures by reading 0 as 1.
uint64_t ticks_to_us(uint64_t ticks, uint64_t timescale) {
  return sat_u64((static_cast<unsigned __int128>(ticks) * 1000000 + timescale / 2) / timescale);
}

// The first match wins when ids repeat. The pointer refers into tracks, so it is valid only while
// that vector is unchanged.
const TrackInfo* track_by_id(const std::vector<TrackInfo>& tracks, uint32_t id) {
  for (const auto& t : tracks)
    if (t.track_id == id) return &t;
  return nullptr;
}

}  // namespace

Result<TrackInfo> read_trak(Bytes b, uint64_t payload, uint64_t end) {
  // Only payload and end are set, since the child lookups use nothing else of the parent.
  BoxSpan trak;
  trak.payload = payload;
  trak.end = end;
  TOLVA_TRY(header, mp4box::read_track_header(b, trak));
  TrackInfo t;
  t.track_id = header.track_id;
  t.timescale = header.timescale;
  t.is_video = header.is_video;
  // Width and height are the last 8 bytes of tkhd in either version, so counting from the end
  // avoids the version-dependent offsets. The track id read has already proved the box longer than
  // that. Both are 16.16 fixed point: 0x07800000 >> 16 is 1920.
  TOLVA_TRY(width, mp4box::u32_in(b, header.tkhd, header.tkhd.end - 8));
  TOLVA_TRY(height, mp4box::u32_in(b, header.tkhd, header.tkhd.end - 4));
  t.width = width >> 16;
  t.height = height >> 16;

  const BoxSpan& hd = header.hdlr;
  // The name follows 24 bytes of fixed fields. A shorter hdlr is accepted and leaves the name
  // empty.
  if (hd.end > hd.payload + 24) {
    t.handler_name = utf8_lossy(b.subspan(hd.payload + 24, hd.end - (hd.payload + 24)));
    while (!t.handler_name.empty() && t.handler_name.back() == '\0') t.handler_name.pop_back();
  }

  TOLVA_TRY(minf, mp4box::require_child(b, header.mdia, "minf", "mdia missing minf"));
  TOLVA_TRY(stbl, mp4box::require_child(b, minf, "stbl", "minf missing stbl"));
  TOLVA_TRY(stsd, mp4box::require_child(b, stbl, "stsd", "stbl missing stsd"));
  // Skips version, flags and the entry count to reach the first entry. It is copied whole, header
  // included, because video_config holds a complete box.
  TOLVA_TRY(entry, mp4box::read_box(b, stsd.payload + 8, stsd.end));
  if (!entry) return Error{"empty stsd"};
  t.sample_entry.assign(b.begin() + entry->start, b.begin() + entry->end);
  return t;
}

Result<void> read_traf(Bytes b, uint64_t moof_start, uint64_t payload, uint64_t end,
                       const std::vector<TrackInfo>& tracks, std::vector<VideoSample>& video,
                       std::vector<AudioTrack>& audio) {
  BoxSpan traf;
  traf.payload = payload;
  traf.end = end;
  TOLVA_TRY(tfhd_box, mp4box::require_child(b, traf, "tfhd", "traf missing tfhd"));
  TOLVA_TRY(tfhd, mp4box::read_tfhd(b, tfhd_box));
  // Sample positions below are counted from the start of the moof, so the default-base-is-moof
  // flag must be set and an explicit base offset absent.
  if (!(tfhd.flags & 0x020000) || (tfhd.flags & 0x000001)) return Error{"unsupported tfhd data base"};
  const TrackInfo* track = track_by_id(tracks, tfhd.track_id);
  if (!track) return Error{"traf for unknown track"};
  // Values are chosen from the most specific source: the sample's own record, then tfhd, then the
  // track's defaults from trex. read_clip must therefore have applied trex before this runs.
  const uint32_t def_duration = tfhd.default_duration.value_or(track->default_sample_duration);
  const uint32_t def_size = tfhd.default_size.value_or(0);
  const uint32_t def_flags = tfhd.default_flags.value_or(track->default_sample_flags);

  TOLVA_TRY(tfdt, mp4box::require_child(b, traf, "tfdt", "traf missing tfdt"));
  if (tfdt.payload >= b.size()) return Error{"truncated tfdt"};
  uint64_t dt = 0;
  if (b[tfdt.payload] == 1) {
    TOLVA_TRY(v, be_u64(b, tfdt.payload + 4));
    dt = v;
  } else {
    TOLVA_TRY(v, be_u32(b, tfdt.payload + 4));
    dt = v;
  }

  TOLVA_TRY(trun_box, mp4box::require_child(b, traf, "trun", "traf missing trun"));
  TOLVA_TRY(trun, mp4box::read_trun(b, trun_box));
  const bool signed_offsets = trun.version == 1;
  const uint32_t tr_flags = trun.flags;
  const uint32_t count = trun.sample_count;
  if (!trun.data_offset) return Error{"trun without data offset"};
  const int64_t data_offset = *trun.data_offset;
  uint64_t rec = trun.records;
  const uint32_t first_flags = trun.first_sample_flags.value_or(def_flags);
  // The sum is signed because the offset may be negative; it is checked before the conversion to
  // unsigned, where a negative value would become a huge position.
  const int64_t signed_pos = static_cast<int64_t>(moof_start) + data_offset;
  if (signed_pos < 0) return Error{"negative data offset"};
  if (count == 0) return {};
  uint64_t pos = static_cast<uint64_t>(signed_pos);

  // A sample count is believed only as far as the trun's own records and the
  // file's bytes can carry it, so a bogus count cannot make us allocate.
  const uint64_t rec_len = trun.record_len;
  // With 8-byte records and 80 bytes left in the trun, a count of 11 fails. Without records, a
  // non-zero default size needs no check here, as every sample uses up file bytes and the overrun
  // test in the loop ends it.
  if (rec_len != 0) {
    if (rec > trun_box.end || (trun_box.end - rec) / rec_len < count) return Error{kEof};
  } else if (def_size == 0 && count > b.size()) {
    return Error{kEof};
  }

  AudioTrack* out_audio = nullptr;
  if (!track->is_video) {
    // Audio tracks are laid out in sorted track order, the video ones skipped.
    size_t idx = 0;
    for (const auto& t : tracks) {
      // Compares addresses, which works because track points into this same vector. audio must
      // already hold one entry per non-video track in this order, as read_clip prepares it.
      if (&t == track) break;
      if (!t.is_video) ++idx;
    }
    out_audio = &audio[idx];
  }
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t duration = def_duration, size = def_size;
    // The first-sample flags replace the default for sample 0 only, and a per-sample flags field
    // overrides both.
    uint32_t flags = i == 0 ? first_flags : def_flags;
    if (tr_flags & 0x100) {
      TOLVA_TRY(v, be_u32(b, rec));
      duration = v;
      rec += 4;
    }
    if (tr_flags & 0x200) {
      TOLVA_TRY(v, be_u32(b, rec));
      size = v;
      rec += 4;
    }
    if (tr_flags & 0x400) {
      TOLVA_TRY(v, be_u32(b, rec));
      flags = v;
      rec += 4;
    }
    int64_t offset = 0;
    if (tr_flags & 0x800) {
      TOLVA_TRY(v, be_u32(b, rec));
      // The bits 0xFFFFFFFF mean -1 in a version 1 trun and 4294967295 in version 0.
      offset = signed_offsets ? int64_t{static_cast<int32_t>(v)} : int64_t{v};
      rec += 4;
    }
    if (pos > b.size() || b.size() - pos < size) return Error{"sample overruns file"};
    auto data = SampleData::view(b.subspan(pos, size));
    pos += size;
    const uint64_t time_us = ticks_to_us(dt, track->timescale);
    int64_t offset_us = 0;
    if (offset != 0) {
      // Both times rounded the same way, so the presentation time in
      // microseconds is the source's own, rounded once.
      const uint64_t magnitude = static_cast<uint64_t>(offset < 0 ? -offset : offset);
      // At timescale 3 with dt 1 and offset 1, the times are 333333 and 666667, so the offset is
      // 333334; converting the offset alone would give 333333 and miss the presentation time by
      // one. A presentation time before 0 is held at 0.
      const uint64_t pts = offset < 0 ? (magnitude > dt ? 0 : dt - magnitude) : sat_add(dt, magnitude);
      const uint64_t pts_us = ticks_to_us(pts, track->timescale);
      offset_us = pts_us >= time_us ? static_cast<int64_t>(std::min<uint64_t>(
                                          pts_us - time_us, uint64_t{std::numeric_limits<int32_t>::max()}))
                                    : -static_cast<int64_t>(std::min<uint64_t>(
                                          time_us - pts_us, uint64_t{std::numeric_limits<int32_t>::max()}));
    }
    // Time is summed in ticks and converted per sample, so rounding errors do not build up over a
    // long fragment.
    dt = sat_add(dt, duration);
    if (track->is_video) {
      // Bit 0x00010000 marks a non-sync sample, so a key frame is one where it is clear.
      video.push_back(VideoSample{std::move(data), time_us, (flags & 0x00010000) == 0, offset_us});
    } else {
      out_audio->samples.push_back(AudioSample{std::move(data), time_us});
    }
  }
  return {};
}

Result<MuxInput> read_clip(Bytes b) {
  const uint64_t n = b.size();
  std::optional<BoxSpan> moov;
  for (uint64_t pos = 0;;) {
    // This scan stops quietly at a malformed box, which then reads as a missing moov. The next
    // scan walks the whole file and does return the box error, so damage after moov also fails the
    // clip.
    auto box = mp4box::read_box(b, pos, n);
    if (!box || !*box) break;
    if ((*box)->is("moov")) {
      moov = **box;
      break;
    }
    pos = (*box)->end;
  }
  if (!moov) return Error{"no moov box"};

  std::vector<BoxSpan> moofs;
  for (uint64_t pos = 0;;) {
    TOLVA_TRY(box, mp4box::read_box(b, pos, n));
    if (!box) break;
    if (box->is("moof")) moofs.push_back(*box);
    pos = box->end;
  }

  std::vector<TrackInfo> tracks;
  for (uint64_t pos = moov->payload;;) {
    TOLVA_TRY(box, mp4box::read_box(b, pos, moov->end));
    if (!box) break;
    pos = box->end;
    if (!box->is("trak")) continue;
    TOLVA_TRY(t, read_trak(b, box->payload, box->end));
    tracks.push_back(std::move(t));
  }

  // Runs after all trak boxes are read, so the order of mvex and trak inside moov does not matter.
  // A trex whose id matches no track is ignored.
  TOLVA_TRY(mvex, mp4box::find_child(b, moov->payload, moov->end, "mvex"));
  if (mvex) {
    for (uint64_t pos = mvex->payload;;) {
      TOLVA_TRY(box, mp4box::read_box(b, pos, mvex->end));
      if (!box) break;
      pos = box->end;
      if (!box->is("trex")) continue;
      TOLVA_TRY(id, be_u32(b, box->payload + 4));
      TOLVA_TRY(dur, be_u32(b, box->payload + 12));
      TOLVA_TRY(flags, be_u32(b, box->payload + 20));
      for (auto& t : tracks) {
        if (t.track_id == id) {
          t.default_sample_duration = dur;
          t.default_sample_flags = flags;
          break;
        }
      }
    }
  }

  // Must come before any pointer into tracks is taken, as sorting moves the elements. It also
  // fixes the order of the audio tracks that read_traf relies on.
  std::stable_sort(tracks.begin(), tracks.end(),
                   [](const TrackInfo& a, const TrackInfo& c) { return a.track_id < c.track_id; });
  const TrackInfo* vtrack = nullptr;
  for (const auto& t : tracks) {
    if (t.is_video) {
      vtrack = &t;
      break;
    }
  }
  if (!vtrack) return Error{"no video track"};

  MuxInput in;
  // Each audio track gets its entry up front, so one without samples still appears in the result,
  // with an empty list.
  for (const auto& t : tracks)
    if (!t.is_video) in.audio.push_back(AudioTrack{t.handler_name, {}});

  // Fragments are read in file order and their samples appended as they come; nothing is sorted by
  // time afterwards.
  for (const BoxSpan& moof : moofs) {
    for (uint64_t pos = moof.payload;;) {
      TOLVA_TRY(box, mp4box::read_box(b, pos, moof.end));
      if (!box) break;
      pos = box->end;
      if (!box->is("traf")) continue;
      if (auto st = read_traf(b, moof.start, box->payload, box->end, tracks, in.video, in.audio); !st)
        return Error{st.error()};
    }
  }
  if (in.video.empty()) return Error{"no video samples"};

  const uint32_t d = vtrack->default_sample_duration;
  // Rounded division: a default duration of 16667 gives 1008333 / 16667 = 60. A missing duration
  // counts as 30, and one above 2000000 rounds to 0 and is raised to 1.
  uint32_t fps = d == 0 ? 30 : static_cast<uint32_t>((uint64_t{d} / 2 + 1000000) / d);
  in.fps = fps == 0 ? 1 : fps;
  in.video_config = vtrack->sample_entry;
  in.width = vtrack->width;
  in.height = vtrack->height;
  return in;
}

}  // namespace app_lib::capture::clips::mp4mux
