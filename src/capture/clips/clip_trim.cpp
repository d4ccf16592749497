/*
 * Cuts a fragmented MP4 by copying whole fragments, leaving the coded samples as they are.
 * trim_fmp4 gathers the tracks from the moov, reads each moof into a Fragment, picks a cut at a
 * keyframe-led video fragment and selects what lies in the range. It then copies the header and
 * the kept fragments and patches sequence numbers, decode times and durations in the copy. The
 * patches use byte offsets found in the input and overwrite fields in place, so no box changes its
 * size.
 */
#include "clip_trim.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "arith.hpp"
#include "bulk_buffer.hpp"
#include "capture/log.hpp"
#include "mp4box.hpp"

namespace app_lib::capture::clips::clip_trim {

constexpr std::string_view kTrimTarget = "app_lib::capture::clips::clip_trim";

using mp4box::BoxSpan;
using mp4box::Bytes;

namespace {

constexpr const char* kEof = "unexpected end of file";

struct TrimTrack {
  uint32_t track_id = 0;
  uint32_t timescale = 1;
  bool is_video = false;
  bool has_trex = false;
  uint32_t trex_flags = 0;
};

// tfdt_offset is an absolute position in the input, kept so that the time can be overwritten after
// the copy. key_led stays empty when no sample flags were found, and such a traf is not used as a
// cut point.
struct TrafTime {
  uint64_t tfdt_offset = 0;
  uint64_t base_time = 0;
  uint32_t track_id = 0;
  std::optional<bool> key_led;
  bool tfdt_64bit = false;
};

// A moof and what follows it, as the half-open input range from start to end. The video traf is
// held as an index, which stays valid when the Fragment is copied or moved.
struct Fragment {
  uint64_t start = 0;
  uint64_t end = 0;
  uint64_t mfhd_seq_offset = 0;
  std::vector<TrafTime> trafs;
  const TrafTime* video() const {  // the first traf of the video track
    return video_index < 0 ? nullptr : &trafs[static_cast<size_t>(video_index)];
  }
  int video_index = -1;
};

using mp4box::require_child;
using mp4box::u32_in;
using mp4box::u64_in;
using mp4box::version_of;

Result<TrimTrack> read_track(Bytes b, const BoxSpan& trak) {
  TOLVA_TRY(header, mp4box::read_track_header(b, trak));
  TrimTrack t;
  t.track_id = header.track_id;
  t.timescale = header.timescale;
  t.is_video = header.is_video;
  return t;
}

const TrimTrack* track_by_id(const std::vector<TrimTrack>& tracks, uint32_t id) {
  for (const auto& t : tracks)
    if (t.track_id == id) return &t;
  return nullptr;
}

// Sample flags of the first sample of a traf, by the usual precedence: trun
// first_sample_flags, the first record's flags, tfhd defaults, trex defaults.
Result<std::optional<uint32_t>> first_sample_flags(Bytes b, const BoxSpan& traf,
                                                   const mp4box::TrackFragmentHeader& tfhd, const TrimTrack* track) {
  TOLVA_TRY(trun_box, mp4box::find_child(b, traf.payload, traf.end, "trun"));
  if (!trun_box) return std::optional<uint32_t>{};
  TOLVA_TRY(trun, mp4box::read_trun(b, *trun_box));
  if (trun.first_sample_flags) return trun.first_sample_flags;
  // Bit 0x000400 means that the records carry flags. They follow the optional 4-byte duration and
  // size, so with both present they lie 8 bytes into the first record.
  if (trun.flags & 0x000400) {
    const uint64_t pos = trun.records + ((trun.flags & 0x000100) ? 4 : 0) + ((trun.flags & 0x000200) ? 4 : 0);
    TOLVA_TRY(f, u32_in(b, *trun_box, pos));
    return std::optional<uint32_t>{f};
  }
  if (tfhd.default_flags) return tfhd.default_flags;
  if (track && track->has_trex) return std::optional<uint32_t>{track->trex_flags};
  return std::optional<uint32_t>{};
}

// Collects what selection and patching need from one moof. The range of the sequence number field
// is checked here because put_be later writes to it without a check.
Result<Fragment> read_fragment(Bytes b, uint64_t start, uint64_t end, const std::vector<TrimTrack>& tracks,
                               uint32_t video_id) {
  Fragment frag;
  frag.start = start;
  frag.end = end;
  TOLVA_TRY(moof_opt, mp4box::read_box(b, start, b.size()));
  const BoxSpan moof = *moof_opt;  // recorded during the top-level walk
  TOLVA_TRY(mfhd, require_child(b, moof, "mfhd", "moof missing mfhd"));
  frag.mfhd_seq_offset = mfhd.payload + 4;
  if (mfhd.end < frag.mfhd_seq_offset || mfhd.end - frag.mfhd_seq_offset < 4) return Error{kEof};

  uint64_t pos = moof.payload;
  for (;;) {
    TOLVA_TRY(child, mp4box::read_box(b, pos, moof.end));
    if (!child) break;
    pos = child->end;
    if (!child->is("traf")) continue;
    const BoxSpan traf = *child;
    TrafTime tt;
    TOLVA_TRY(tfhd_box, require_child(b, traf, "tfhd", "traf missing tfhd"));
    TOLVA_TRY(tfhd, mp4box::read_tfhd(b, tfhd_box));
    // An absolute data offset would point to the old place once the fragment has moved, so such a
    // file is refused.
    if (tfhd.flags & 0x000001) return Error{"unsupported tfhd base-data-offset"};
    tt.track_id = tfhd.track_id;

    TOLVA_TRY(tfdt, require_child(b, traf, "tfdt", "traf missing tfdt"));
    TOLVA_TRY(tfdt_v, version_of(b, tfdt, "tfdt"));
    tt.tfdt_offset = tfdt.payload + 4;
    tt.tfdt_64bit = tfdt_v == 1;
    if (tt.tfdt_64bit) {
      TOLVA_TRY(t, u64_in(b, tfdt, tt.tfdt_offset));
      tt.base_time = t;
    } else {
      TOLVA_TRY(t, u32_in(b, tfdt, tt.tfdt_offset));
      tt.base_time = t;
    }

    TOLVA_TRY(flags, first_sample_flags(b, traf, tfhd, track_by_id(tracks, tfhd.track_id)));
    // Bit 0x00010000 marks a non-sync sample, so a clear bit means that the traf starts on a
    // keyframe.
    if (flags) tt.key_led = (*flags & 0x00010000) == 0;
    frag.trafs.push_back(tt);
  }
  for (size_t i = 0; i < frag.trafs.size(); ++i) {
    if (frag.trafs[i].track_id == video_id) {
      frag.video_index = static_cast<int>(i);
      break;
    }
  }
  return frag;
}

uint64_t traf_start_ms(const TrafTime& t, const std::vector<TrimTrack>& tracks) {
  const TrimTrack* tr = track_by_id(tracks, t.track_id);
  // A track missing from the moov has its ticks taken as milliseconds, since the 1000s cancel out.
  return mul_div(t.base_time, 1000, tr ? tr->timescale : 1000);
}

// A duration field of a full box: the offset of the field and its width.
struct DurField {
  uint64_t offset;
  bool wide;
};

Result<DurField> dur_field(Bytes b, const BoxSpan& box, uint8_t version, uint64_t v0_off, uint64_t v1_off) {
  const bool wide = version == 1;
  const uint64_t off = box.payload + (wide ? v1_off : v0_off);
  const uint64_t len = wide ? 8 : 4;
  if (off > box.end || box.end - off < len) return Error{kEof};
  return DurField{off, wide};
}

Result<uint64_t> read_dur(Bytes b, DurField f) {
  if (f.wide) return mp4box::be_u64(b, f.offset);
  TOLVA_TRY(v, mp4box::be_u32(b, f.offset));
  return uint64_t{v};
}

// Writes big-endian from the last byte back: 0x0102 over 4 bytes gives 00 00 01 02. Callers must
// know that the field fits.
void put_be(std::span<uint8_t> out, uint64_t offset, uint64_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) {
    out[offset + i] = static_cast<uint8_t>(value);
    value >>= 8;
  }
}

}  // namespace

// The width has to stay, as a wider field would shift everything behind it. A value such as
// 5000000000 therefore fails for a 32-bit field instead of being truncated.
Result<void> write_dur(std::span<uint8_t> out, uint64_t offset, bool wide, uint64_t value) {
  const uint64_t len = wide ? 8 : 4;
  if (offset > out.size() || out.size() - offset < len) return Error{kEof};
  if (!wide && value > std::numeric_limits<uint32_t>::max()) return Error{"duration overflow"};
  put_be(out, offset, value, static_cast<int>(len));
  return {};
}

Result<std::vector<uint8_t>> trim_fmp4(std::span<const uint8_t> in, uint64_t start_ms, uint64_t end_ms) {
  const Bytes b = in;
  const uint64_t n = b.size();

  // Top level: fragment starts and the moov.
  std::vector<uint64_t> moof_starts;
  std::optional<BoxSpan> moov;
  for (uint64_t pos = 0;;) {
    TOLVA_TRY(box, mp4box::read_box(b, pos, n));
    if (!box) break;
    if (box->is("moof")) moof_starts.push_back(box->start);
    if (box->is("moov")) moov = *box;
    pos = box->end;
  }
  if (!moov) return Error{"no moov box"};
  if (moof_starts.empty()) return Error{"not a fragmented mp4"};
  // The output header is everything before the first moof, so the moov must lie there. Its offsets
  // are then the same in input and output, which the duration patches rely on.
  if (moov->start > moof_starts.front()) return Error{"moov after first fragment"};

  // Tracks.
  std::vector<TrimTrack> tracks;
  for (uint64_t pos = moov->payload;;) {
    TOLVA_TRY(box, mp4box::read_box(b, pos, moov->end));
    if (!box) break;
    pos = box->end;
    if (!box->is("trak")) continue;
    TOLVA_TRY(t, read_track(b, *box));
    tracks.push_back(t);
  }
  TOLVA_TRY(mvex, mp4box::find_child(b, moov->payload, moov->end, "mvex"));
  if (mvex) {
    for (uint64_t pos = mvex->payload;;) {
      TOLVA_TRY(box, mp4box::read_box(b, pos, mvex->end));
      if (!box) break;
      pos = box->end;
      if (!box->is("trex")) continue;
      TOLVA_TRY(id, u32_in(b, *box, box->payload + 4));
      // Version and flags, track ID, description index, duration and size take 4 bytes each, which
      // puts the default sample flags at 20.
      TOLVA_TRY(flags, u32_in(b, *box, box->payload + 20));
      for (auto& t : tracks) {
        if (t.track_id == id) {
          t.has_trex = true;
          t.trex_flags = flags;
          break;
        }
      }
    }
  }
  const TrimTrack* video = nullptr;
  for (const auto& t : tracks) {
    if (t.is_video) {
      video = &t;
      break;
    }
  }
  if (!video) return Error{"no video track"};
  const uint64_t ts = video->timescale;

  // Fragment extents: up to the next moof; the last one up to an mfra or the end.
  uint64_t last_end = n;
  for (uint64_t pos = moof_starts.back();;) {
    auto box = mp4box::read_box(b, pos, n);
    if (!box || !*box) break;
    // An mfra lists fragments by file offset, which no longer holds after a trim, so the last
    // fragment ends before it and it is not copied.
    if ((*box)->is("mfra")) {
      last_end = (*box)->start;
      break;
    }
    pos = (*box)->end;
  }
  std::vector<Fragment> frags;
  frags.reserve(moof_starts.size());
  for (size_t i = 0; i < moof_starts.size(); ++i) {
    const uint64_t end = i + 1 < moof_starts.size() ? moof_starts[i + 1] : last_end;
    TOLVA_TRY(f, read_fragment(b, moof_starts[i], end, tracks, video->track_id));
    frags.push_back(std::move(f));
  }

  // Cut point and selection.
  const uint64_t start_u = mul_div(ts, start_ms, 1000);
  const uint64_t end_u = mul_div(ts, end_ms, 1000);
  uint64_t cut = 0;
  size_t keyframe_led = 0;
  for (const auto& f : frags) {
    if (!f.video() || f.video()->key_led != true) continue;
    ++keyframe_led;
    // Decoding has to begin on a keyframe, so the latest one at or before the start wins. With
    // keyframes at 0, 180000 and 360000, a timescale of 90000 and a start of 3000 ms (270000
    // ticks), the cut is 180000. Without a match it stays 0.
    if (f.video()->base_time <= start_u) cut = std::max(cut, f.video()->base_time);
  }
  const uint64_t cut_ms = mul_div(cut, 1000, ts);
  const uint64_t video_hi = std::max(cut, end_u);
  std::vector<const Fragment*> kept;
  for (const auto& f : frags) {
    bool starts_inside = false;
    for (const auto& t : f.trafs) {
      const uint64_t ms = traf_start_ms(t, tracks);
      if (ms >= cut_ms && ms <= end_ms) {
        starts_inside = true;
        break;
      }
    }
    // Milliseconds are truncated, so video is tested again in ticks. At 90000, a cut at 180050 and
    // a fragment at 180010 both give 2000 ms, yet the fragment lies before the cut and is dropped.
    const bool video_ok = !f.video() || (f.video()->base_time >= cut && f.video()->base_time <= video_hi);
    if (starts_inside && video_ok) kept.push_back(&f);
  }
  if (kept.empty()) return Error{"nothing inside the range"};

  // Movie header.
  TOLVA_TRY(mvhd, require_child(b, *moov, "mvhd", "moov missing mvhd"));
  TOLVA_TRY(mvhd_v, version_of(b, mvhd, "mvhd"));
  // Version 1 stores the creation and modification times in 8 bytes each instead of 4, which moves
  // the timescale from 12 to 20 and the duration from 16 to 24.
  TOLVA_TRY(movie_ts_raw, u32_in(b, mvhd, mvhd.payload + (mvhd_v == 1 ? 20 : 12)));
  const uint64_t movie_ts = movie_ts_raw == 0 ? 1 : movie_ts_raw;
  TOLVA_TRY(mvhd_dur, dur_field(b, mvhd, mvhd_v, 16, 24));
  TOLVA_TRY(old_dur, read_dur(b, mvhd_dur));

  // New duration: from the cut to the first video fragment after the kept ones,
  // or to the old end when the kept range runs to the last video fragment.
  std::optional<uint64_t> last;
  for (const Fragment* f : kept)
    if (f->video()) last = std::max(last.value_or(0), f->video()->base_time);
  std::optional<uint64_t> next;
  for (const auto& f : frags) {
    if (!f.video()) continue;
    const uint64_t t = f.video()->base_time;
    if (last && t <= *last) continue;
    if (!next || t < *next) next = t;
  }
  const uint64_t old_ms = mul_div(old_dur, 1000, movie_ts);
  const uint64_t bound_ms = next ? mul_div(*next, 1000, ts) : old_ms;
  // A cut at 2000 ms and a next video fragment at 6000 ms give 4000 ms. A bound at or before the
  // cut gives 1 ms, as the subtraction would otherwise wrap or yield 0.
  const uint64_t new_ms = bound_ms > cut_ms ? bound_ms - cut_ms : 1;

  // Output: header, then the kept fragments renumbered and rebased per track.
  std::vector<std::pair<uint32_t, uint64_t>> rebase;
  for (const Fragment* f : kept) {
    for (const auto& t : f->trafs) {
      auto it = std::find_if(rebase.begin(), rebase.end(), [&](const auto& r) { return r.first == t.track_id; });
      if (it == rebase.end())
        rebase.emplace_back(t.track_id, t.base_time);
      else
        it->second = std::min(it->second, t.base_time);
    }
  }
  // The output's size is known before any byte is copied: one allocation,
  // never larger than the input.
  uint64_t out_size = frags.front().start;
  for (const Fragment* f : kept) out_size += f->end - f->start;
  std::vector<uint8_t> out;
  reserve_bulk(out, out_size);
  out.insert(out.end(), in.begin(), in.begin() + frags.front().start);
  uint32_t seq = 1;
  for (const Fragment* f : kept) {
    const uint64_t o = out.size();
    out.insert(out.end(), in.begin() + f->start, in.begin() + f->end);
    // The field keeps its distance from the fragment's start: at 5020 in a fragment from 5000, it
    // lands at 1220 when o is 1200.
    put_be(out, o + (f->mfhd_seq_offset - f->start), seq++, 4);
    for (const auto& t : f->trafs) {
      uint64_t base = 0;
      for (const auto& r : rebase)
        if (r.first == t.track_id) {
          base = r.second;
          break;
        }
      // The rebased time is no larger than the old one, so it still fits the field's width.
      put_be(out, o + (t.tfdt_offset - f->start), t.base_time - base, t.tfdt_64bit ? 8 : 4);
    }
  }

  // Duration fields of the copied header.
  if (old_dur != 0) {
    // A movie duration of 0 skips this block and leaves the header as copied. At a movie timescale
    // of 600, 4000 ms become 2400.
    const uint64_t movie_dur = mul_div(movie_ts, new_ms, 1000);
    if (auto st = write_dur(out, mvhd_dur.offset, mvhd_dur.wide, movie_dur); !st) return Error{st.error()};
    for (uint64_t pos = moov->payload;;) {
      TOLVA_TRY(box, mp4box::read_box(b, pos, moov->end));
      if (!box) break;
      pos = box->end;
      if (box->is("mvex")) {
        TOLVA_TRY(mehd, mp4box::find_child(b, box->payload, box->end, "mehd"));
        if (!mehd) continue;
        TOLVA_TRY(v, version_of(b, *mehd, "mehd"));
        TOLVA_TRY(field, dur_field(b, *mehd, v, 4, 4));
        if (auto st = write_dur(out, field.offset, field.wide, movie_dur); !st) return Error{st.error()};
      } else if (box->is("trak")) {
        TOLVA_TRY(tkhd, mp4box::find_child(b, box->payload, box->end, "tkhd"));
        if (tkhd) {
          TOLVA_TRY(v, version_of(b, *tkhd, "tkhd"));
          // A track ID and a reserved word also precede this duration, hence 20 or 28. It counts
          // in the movie's timescale, not the track's.
          TOLVA_TRY(field, dur_field(b, *tkhd, v, 20, 28));
          TOLVA_TRY(cur, read_dur(b, field));
          if (cur != 0) {
            if (auto st = write_dur(out, field.offset, field.wide, movie_dur); !st) return Error{st.error()};
          }
        }
        TOLVA_TRY(mdia, mp4box::find_child(b, box->payload, box->end, "mdia"));
        if (!mdia) continue;
        TOLVA_TRY(mdhd, mp4box::find_child(b, mdia->payload, mdia->end, "mdhd"));
        if (!mdhd) continue;
        TOLVA_TRY(v, version_of(b, *mdhd, "mdhd"));
        TOLVA_TRY(tts, u32_in(b, *mdhd, mdhd->payload + (v == 1 ? 20 : 12)));
        const uint64_t track_ts = tts == 0 ? 1 : tts;
        TOLVA_TRY(field, dur_field(b, *mdhd, v, 16, 24));
        TOLVA_TRY(cur, read_dur(b, field));
        // A track duration of 0 is left at 0. Others are written in the track's own timescale, so
        // 4000 ms become 360000 at 90000.
        if (cur != 0) {
          if (auto st = write_dur(out, field.offset, field.wide, mul_div(track_ts, new_ms, 1000)); !st)
            return Error{st.error()};
        }
      }
    }
  }

  framework::log::logf(Level::Info, kTrimTarget,
                       "[ClipTrim] fragments={} keyframe_led={} kept={} cut_ms={} video_ts={} range={}..{}ms",
                       frags.size(), keyframe_led, kept.size(), cut_ms, ts, start_ms, end_ms);
  if (kept.size() == frags.size() && frags.size() >= 2)
    framework::log::logf(Level::Warn, kTrimTarget, "[ClipTrim] kept every fragment — range covers the whole file?");
  else if (frags.size() == 1)
    framework::log::logf(Level::Warn, kTrimTarget,
                         "[ClipTrim] single-fragment file — fragment-level trim can't cut inside it");
  if (old_dur != 0)
    framework::log::logf(Level::Info, kTrimTarget, "[ClipTrim] moov durations {}ms → {}ms", old_ms, new_ms);
  framework::log::logf(Level::Info, kTrimTarget, "[ClipTrim] {} bytes → {} bytes ({}–{} ms)", n, out.size(), start_ms,
                       end_ms);
  return out;
}

}  // namespace app_lib::capture::clips::clip_trim
