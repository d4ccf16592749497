// Writer half of mp4mux: ftyp, a moov with empty sample tables, then one
// moof + mdat pair per group of pictures.

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>

#include "arith.hpp"
#include "bulk_buffer.hpp"
#include "mp4mux.hpp"

namespace app_lib::capture::clips::mp4mux {

namespace {

// Assembles a fragmented MP4 in memory from buffered video and Opus audio. The entry point checks
// the window, obtains the video sample entry, writes the header boxes once, then cuts the video at
// key frames and appends one fragment per group. Box builders return finished buffers with their
// size already filled in, so children are built before their parent. Sample payloads travel as
// spans until the final copy, so the input and any converted buffers must outlive the group being
// written. Inside a fragment the video bytes come first, then each audio track in order, and the
// offsets in the track boxes depend on that.
constexpr uint32_t kVideoTimescale = 1000000;
constexpr uint32_t kAudioTimescale = 48000;
constexpr uint32_t kOpusFrameTicks = 960;  // 20 ms at 48 kHz
// ISO BMFF sample flags: this one says the sample depends on no other; the next says it does and
// is not a sync point.
constexpr uint32_t kFlagsSync = 0x02000000;
constexpr uint32_t kFlagsNonSync = 0x01010000;

// Big-endian field writer over a growing buffer.
struct W {
  Buf b;
  // Keeps only the low byte, so the wider writers can pass shifted values without masking:
  // u16(0x1234) pushes 0x12, then 0x34.
  W& u8(uint32_t v) {
    b.push_back(static_cast<uint8_t>(v));
    return *this;
  }
  W& u16(uint32_t v) { return u8(v >> 8).u8(v); }
  W& u24(uint32_t v) { return u8(v >> 16).u8(v >> 8).u8(v); }
  W& u32(uint32_t v) { return u16(v >> 16).u16(v); }
  W& u64(uint64_t v) { return u32(static_cast<uint32_t>(v >> 32)).u32(static_cast<uint32_t>(v)); }
  W& zeros(size_t n) {
    b.insert(b.end(), n, 0);
    return *this;
  }
  W& bytes(std::span<const uint8_t> s) {
    b.insert(b.end(), s.begin(), s.end());
    return *this;
  }
  W& text(std::string_view s) {
    b.insert(b.end(), s.begin(), s.end());
    return *this;
  }
};

// The size field counts its own 8 header bytes, so a 20-byte payload gives 28. The fourcc must be
// exactly four characters, since the size assumes that, and the total must fit 32 bits.
Buf box(std::string_view fourcc, std::span<const uint8_t> payload) {
  W w;
  w.b.reserve(8 + payload.size());
  w.u32(static_cast<uint32_t>(8 + payload.size())).text(fourcc).bytes(payload);
  return std::move(w.b);
}

// Identity transform. The 1.0 entries are 16.16 fixed point except the last, which is 2.30 and
// therefore 0x40000000.
void write_matrix(W& w) {
  const uint32_t m[9] = {0x00010000, 0, 0, 0, 0x00010000, 0, 0, 0, 0x40000000};
  for (uint32_t v : m) w.u32(v);
}

Buf ftyp() {
  W w;
  w.text("isom").u32(0x00000200).text("isom").text("iso2").text("mp41");
  return box("ftyp", w.b);
}

// Timescale 1000 makes this duration plain milliseconds, while mdhd rescales the same value to the
// track's own timescale.
Buf mvhd(uint64_t duration_ms, uint32_t next_track_id) {
  W w;
  w.u32(0).u32(0).u32(1000).u32(static_cast<uint32_t>(duration_ms)).u32(0x00010000).u16(0x0100).zeros(10);
  write_matrix(w);
  w.zeros(24).u32(next_track_id);
  return full_box("mvhd", 0, 0, w.b);
}

// One stereo 48 kHz entry serves all audio tracks. The rate in the outer entry is 16.16 fixed
// point: 48000 << 16 is 0xBB800000.
Buf opus_sample_entry() {
  W dops;
  dops.u8(0).u8(2).u16(312).u32(48000).u16(0).u8(0);
  W w;
  w.zeros(6).u16(1).zeros(8).u16(2).u16(16).u16(0).u16(0).u32(0xBB800000);
  w.bytes(box("dOps", dops.b));
  return box("Opus", w.b);
}

// Defaults for fields a fragment leaves out. The default sample size is 0, so each trun has to
// carry its sizes itself.
Buf trex(uint32_t track_id, uint32_t duration, uint32_t flags) {
  W w;
  w.u32(track_id).u32(1).u32(duration).u32(0).u32(flags);
  return full_box("trex", 0, 0, w.b);
}

Buf mfhd(uint32_t seq) {
  W w;
  w.u32(seq);
  return full_box("mfhd", 0, 0, w.b);
}

// Integer division, so 30 fps gives 33333. A rate of 0 counts as 1 to avoid dividing by zero.
uint32_t frame_us(uint32_t fps) { return kVideoTimescale / (fps == 0 ? 1 : fps); }

// Takes seven bits per byte, lowest group first, and moves pos past the bytes read: 0xE5 0x01
// gives 101 + 128 = 229. Running out of input clears ok; success does not set it, so the caller
// must start it as true.
uint64_t read_leb128(std::span<const uint8_t> s, size_t& pos, bool& ok) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) {
    if (pos >= s.size()) {
      ok = false;
      return 0;
    }
    const uint8_t byte = s[pos++];
    v |= uint64_t{byte & 0x7Fu} << (7 * i);
    if (!(byte & 0x80)) return v;
  }
  return v;
}

// Builds the sample entry from the first key frame of a codec description.
Result<Buf> describe_entry(const MuxInput& in, const CodecDescription& desc) {
  // mux has already rejected an empty window, so front() is valid here.
  const std::span<const uint8_t> first = in.video.front().data.bytes();
  if (desc.codec == VideoCodec::H264) {
    std::span<const uint8_t> sps, pps;
    for (auto nal : annexb_nals(first)) {
      if (nal.empty()) continue;
      const int type = nal[0] & 0x1F;
      // The low five bits of the first byte are the NAL type. The first SPS and the first PPS win;
      // repeats are ignored.
      if (type == 7 && sps.empty()) sps = nal;
      if (type == 8 && pps.empty()) pps = nal;
    }
    if (sps.empty() || pps.empty()) return Error{"no SPS/PPS in first keyframe"};
    W c;
    // Profile, compatibility and level come from SPS bytes 1..3; a shorter
    // SPS leaves the missing ones zero.
    c.u8(1);
    for (size_t i = 1; i <= 3; ++i) c.u8(i < sps.size() ? sps[i] : 0);
    // 0xFF ends in the length size minus one, meaning 4-byte NAL lengths, which must match the u32
    // that convert_sample writes. 0xE1 announces one SPS.
    c.u8(0xFF).u8(0xE1).u16(static_cast<uint32_t>(sps.size())).bytes(sps);
    c.u8(1).u16(static_cast<uint32_t>(pps.size())).bytes(pps);
    return visual_sample_entry(in.width, in.height, box("avcC", c.b), "avc1");
  }
  // AV1: find the sequence header OBU.
  size_t pos = 0;
  while (pos < first.size()) {
    const size_t obu_start = pos;
    const uint8_t h = first[pos];
    const int type = (h >> 3) & 0xF;
    // The extension bit adds a second header byte before the optional size.
    const size_t header_len = (h & 0x04) ? 2 : 1;
    pos += header_len;
    size_t obu_end = first.size();
    const bool has_size = h & 0x02;
    if (has_size) {
      bool ok = true;
      const uint64_t size = read_leb128(first, pos, ok);
      // Comparing the size with the bytes that remain, instead of adding it to pos first, keeps a
      // huge size from wrapping around.
      if (!ok || pos > first.size() || size > first.size() - pos) break;
      obu_end = pos + size;
    } else if (pos > first.size()) {
      break;
    }
    if (type == 1) {
      // The profile is the top three bits of the sequence header's payload; an empty payload
      // counts as profile 0.
      const uint8_t profile = pos < obu_end ? first[pos] >> 5 : 0;
      W c;
      // The level index is fixed at 13, so profile 0 gives 0x0D. 0x0C marks 4:2:0 chroma, and
      // ten-bit video turns it into 0x4C.
      c.u8(0x81).u8((profile << 5) | 13).u8((desc.ten_bit ? 1u : 0u) << 6 | 0x0C).u8(0);
      // The whole OBU goes into the configuration, header and size field included, hence obu_start
      // and not pos.
      c.bytes(first.subspan(obu_start, obu_end - obu_start));
      return visual_sample_entry(in.width, in.height, box("av1C", c.b), "av01");
    }
    // An OBU without a size runs to the end of the sample, so nothing can follow it.
    if (!has_size) break;
    pos = obu_end;
  }
  return Error{"first keyframe has no AV1 sequence header"};
}

// The sample bytes as written for a codec description.
Buf convert_sample(std::span<const uint8_t> data, VideoCodec codec) {
  if (codec == VideoCodec::H264) {
    W w;
    // A 3-byte start code becomes a 4-byte length, so the output can be slightly longer than the
    // input.
    w.b.reserve(data.size() + 16);
    for (auto nal : annexb_nals(data)) {
      if (nal.empty()) continue;
      const int type = nal[0] & 0x1F;
      // SPS and PPS already sit in the avcC box and access unit delimiters carry no picture, so
      // all three are dropped. The clip therefore decodes with the parameter sets of its first key
      // frame.
      if (type == 7 || type == 8 || type == 9) continue;
      w.u32(static_cast<uint32_t>(nal.size())).bytes(nal);
    }
    return std::move(w.b);
  }
  // The mask keeps the OBU type and the has-size bit, so this matches a temporal delimiter of size
  // 0. Those two bytes are stripped: 12 00 0A ... is stored from 0A on.
  if (data.size() >= 2 && (data[0] & 0x7A) == 0x12 && data[1] == 0) return Buf(data.begin() + 2, data.end());
  return Buf(data.begin(), data.end());
}

uint64_t total_bytes(const std::vector<FragSample>& s) {
  uint64_t n = 0;
  for (const auto& x : s) n += x.data.size();
  return n;
}

}  // namespace

// Like box, but the size counts 12 extra bytes: 8 of header, 1 of version and 3 of flags.
Buf full_box(std::string_view fourcc, uint8_t version, uint32_t flags, std::span<const uint8_t> payload) {
  W w;
  w.b.reserve(12 + payload.size());
  w.u32(static_cast<uint32_t>(12 + payload.size())).text(fourcc).u8(version).u24(flags).bytes(payload);
  return std::move(w.b);
}

// Sums the sizes first so that the joined buffer is allocated once.
Buf concat(std::vector<Buf> parts) {
  size_t n = 0;
  for (const auto& p : parts) n += p.size();
  Buf out;
  out.reserve(n);
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Buf tkhd(uint32_t track_id, uint64_t duration_ms, TrackKind kind, uint32_t width, uint32_t height) {
  const bool video = kind == TrackKind::Video;
  W w;
  w.u32(0).u32(0).u32(track_id).u32(0).u32(static_cast<uint32_t>(duration_ms)).zeros(8);
  // The third field is the volume in 8.8 fixed point: 0x0100 is 1.0 for audio, and a video track
  // with a width gets 0.
  w.u16(0).u16(0).u16(video && width != 0 ? 0 : 0x0100).u16(0);
  write_matrix(w);
  // Dimensions are 16.16 fixed point, so a width of 1920 is written as 0x07800000.
  w.u32(video ? width << 16 : 0).u32(video ? height << 16 : 0);
  return full_box("tkhd", 0, 7, w.b);
}

Buf mdhd(uint32_t timescale, uint64_t duration_ms) {
  // Converts milliseconds to track ticks: 2500 ms at 48000 is 120000.
  const uint64_t duration = mul_div(timescale, duration_ms, 1000);
  W w;
  w.u32(0).u32(0).u32(timescale).u32(static_cast<uint32_t>(duration)).u16(0x55C4).u16(0);
  return full_box("mdhd", 0, 0, w.b);
}

Buf hdlr(std::string_view handler_type, std::string_view name) {
  W w;
  // The name is a C string in the file, so the closing zero byte is required.
  w.u32(0).text(handler_type).zeros(12).text(name).u8(0);
  return full_box("hdlr", 0, 0, w.b);
}

Buf dinf() {
  // Flag 1 says the media is in this same file, which is why the box has no location.
  Buf url = full_box("url ", 0, 1, {});
  W w;
  w.u32(1).bytes(url);
  return box("dinf", full_box("dref", 0, 0, w.b));
}

// All sample tables have zero entries because the samples are described in the fragments; only the
// sample entry has content. stsz needs two zeros, a common size and a count.
Buf empty_stbl(std::span<const uint8_t> sample_entry) {
  W stsd;
  stsd.u32(1).bytes(sample_entry);
  W count0;
  count0.u32(0);
  W stsz;
  stsz.u32(0).u32(0);
  return box("stbl",
             concat({full_box("stsd", 0, 0, stsd.b), full_box("stts", 0, 0, count0.b), full_box("stsc", 0, 0, count0.b),
                     full_box("stsz", 0, 0, stsz.b), full_box("stco", 0, 0, count0.b)}));
}

Buf trak(uint32_t track_id, uint64_t duration_ms, TrackKind kind, uint32_t width, uint32_t height,
         std::span<const uint8_t> sample_entry, std::string_view handler_name) {
  const bool video = kind == TrackKind::Video;
  Buf media_header;
  if (video) {
    W w;
    w.u16(0).u16(0).u16(0).u16(0);
    media_header = full_box("vmhd", 0, 1, w.b);
  } else {
    W w;
    w.u16(0).u16(0);
    media_header = full_box("smhd", 0, 0, w.b);
  }
  Buf minf = box("minf", concat({std::move(media_header), dinf(), empty_stbl(sample_entry)}));
  Buf mdia = box("mdia", concat({mdhd(video ? kVideoTimescale : kAudioTimescale, duration_ms),
                                 hdlr(video ? "vide" : "soun", handler_name), std::move(minf)}));
  return box("trak", concat({tkhd(track_id, duration_ms, kind, width, height), std::move(mdia)}));
}

// Video is track 1 and audio track i is i + 2, so two audio tracks use 2 and 3 and the next free
// id is 4. mux numbers its audio fragments the same way, and the two must agree.
Buf moov(const MuxInput& in, uint64_t duration_ms, std::span<const uint8_t> video_entry) {
  const uint32_t audio_n = static_cast<uint32_t>(in.audio.size());
  std::vector<Buf> parts;
  parts.push_back(mvhd(duration_ms, audio_n + 2));
  parts.push_back(trak(1, duration_ms, TrackKind::Video, in.width, in.height, video_entry, "Tolva Video"));
  const Buf opus = opus_sample_entry();
  for (uint32_t i = 0; i < audio_n; ++i)
    parts.push_back(trak(i + 2, duration_ms, TrackKind::Audio, 0, 0, opus, in.audio[i].name));
  std::vector<Buf> trexes;
  trexes.push_back(trex(1, frame_us(in.fps), kFlagsNonSync));
  for (uint32_t i = 0; i < audio_n; ++i) trexes.push_back(trex(i + 2, kOpusFrameTicks, kFlagsSync));
  parts.push_back(box("mvex", concat(std::move(trexes))));
  return box("moov", concat(std::move(parts)));
}

Buf traf(uint32_t track_id, uint64_t base_decode_time, const std::vector<FragSample>& samples, uint32_t data_offset,
         TrackKind kind) {
  const bool video = kind == TrackKind::Video;
  W tfhd;
  tfhd.u32(track_id);
  // Audio samples share one duration and one flag value, so both are stated once here and left out
  // of the trun entries.
  if (!video) tfhd.u32(kOpusFrameTicks).u32(kFlagsSync);
  W tfdt;
  tfdt.u64(base_decode_time);
  // Composition offsets only when some sample is reordered (B-frames);
  // version 1 when one of them is negative.
  bool offsets = false, negative = false;
  for (const auto& s : samples) {
    offsets |= s.composition_offset != 0;
    negative |= s.composition_offset < 0;
  }
  W trun;
  trun.u32(static_cast<uint32_t>(samples.size())).u32(data_offset);
  for (const auto& s : samples) {
    if (video) trun.u32(s.duration);
    trun.u32(static_cast<uint32_t>(s.data.size()));
    if (video) trun.u32(s.flags);
    // The flag covers the whole run, so once one sample needs an offset, every sample must carry
    // the field.
    if (offsets) trun.u32(static_cast<uint32_t>(static_cast<int32_t>(s.composition_offset)));
  }
  // These bits must match the fields written above: 0x001 data offset, 0x100 duration, 0x200 size,
  // 0x400 flags, 0x800 composition offset.
  const uint32_t trun_flags = (video ? 0x000701 : 0x000201) | (offsets ? 0x000800 : 0);
  // 0x020000 makes data offsets count from the start of the moof, as build_moof assumes. The extra
  // 0x28 for audio announces the default duration and flags in tfhd.
  return box("traf", concat({full_box("tfhd", 0, video ? 0x020000 : 0x020028, tfhd.b), full_box("tfdt", 1, 0, tfdt.b),
                             full_box("trun", negative ? 1 : 0, trun_flags, trun.b)}));
}

Buf visual_sample_entry(uint32_t width, uint32_t height, std::span<const uint8_t> config_box, std::string_view fourcc) {
  W w;
  // The format stores dimensions in 16 bits, so higher bits are cut off.
  w.zeros(6).u16(1).zeros(16).u16(width & 0xFFFF).u16(height & 0xFFFF);
  w.u32(0x00480000).u32(0x00480000).u32(0).u16(1).zeros(32).u16(0x0018).u16(0xFFFF);
  w.bytes(config_box);
  return box(fourcc, w.b);
}

// Returns views into the input, without copying, so they last only as long as it does. Bytes
// before the first start code are ignored. For 00 00 00 01 67 AA 00 00 01 68 the result is 67 AA
// and 68.
std::vector<std::span<const uint8_t>> annexb_nals(std::span<const uint8_t> s) {
  std::vector<std::span<const uint8_t>> out;
  if (s.size() < 3) return out;
  std::optional<size_t> open;
  size_t i = 0;
  while (i + 2 < s.size()) {
    size_t code = 0;
    if (s[i] == 0 && s[i + 1] == 0) {
      if (s[i + 2] == 1)
        code = 3;
      else if (s[i + 2] == 0 && i + 3 < s.size() && s[i + 3] == 1)
        code = 4;
    }
    if (code == 0) {
      ++i;
      continue;
    }
    if (open) out.push_back(s.subspan(*open, i - *open));
    open = i + code;
    i += code;
  }
  // A start code at the very end yields an empty span, as do two in a row, so callers skip empty
  // NALs.
  if (open) out.push_back(s.subspan(std::min(*open, s.size())));
  return out;
}

Result<Buf> mux(const MuxInput& in) {
  if (in.video.empty()) return Error{"no video frames buffered"};
  // Groups are cut at key frames, so frames ahead of the first one would belong to no group.
  if (!in.video.front().keyframe) return Error{"window does not start at a keyframe"};

  const CodecDescription* desc = std::get_if<CodecDescription>(&in.video_config);
  Buf entry;
  if (desc) {
    TOLVA_TRY(built, describe_entry(in, *desc));
    entry = std::move(built);
  } else {
    // With a ready-made sample entry the samples are written unchanged; convert_sample runs only
    // for a codec description.
    entry = std::get<Buf>(in.video_config);
  }

  const uint32_t F = frame_us(in.fps);
  // The last frame has no successor, so it is given one nominal interval: at 1000000 us and 30 fps
  // the clip ends at 1033333 us and D is 1033.
  const uint64_t end_us = sat_add(in.video.back().time_us, F);
  const uint64_t D = end_us / 1000;

  Buf out = ftyp();
  const Buf mv = moov(in, D, entry);
  // One reservation for the whole file: header, sample bytes, and per sample
  // and per fragment box overhead.
  uint64_t estimate = out.size() + mv.size() + 16 * in.video.size();
  for (const auto& v : in.video) estimate += v.data.size() + 32;
  for (const auto& a : in.audio)
    for (const auto& s : a.samples) estimate += s.data.size() + 4;
  reserve_bulk(out, estimate + 4096);
  out.insert(out.end(), mv.begin(), mv.end());

  std::vector<size_t> keys;
  for (size_t i = 0; i < in.video.size(); ++i)
    if (in.video[i].keyframe) keys.push_back(i);
  // The closing entry lets each group be the range from one key to the next: key frames 0 and 60
  // of 90 give 0, 60, 90 and two groups.
  keys.push_back(in.video.size());

  // Positions carry over between groups, so no audio sample is written twice.
  std::vector<size_t> cursor(in.audio.size(), 0);
  uint32_t seq = 1;
  for (size_t k = 0; k + 1 < keys.size(); ++k) {
    const size_t s = keys[k], e = keys[k + 1];
    // Audio goes to the group that is running at its time. The last group stops at end_us, and
    // audio from then on is left out.
    const uint64_t T = e < in.video.size() ? in.video[e].time_us : end_us;

    std::vector<FragSample> vs;
    vs.reserve(e - s);
    std::vector<Buf> converted;  // sample bytes rewritten for a codec description
    // Reserving the full count means no reallocation while vs holds spans into these buffers.
    if (desc) converted.reserve(e - s);
    for (size_t i = s; i < e; ++i) {
      const VideoSample& v = in.video[i];
      const uint64_t next = i + 1 < in.video.size() ? in.video[i + 1].time_us : sat_add(v.time_us, F);
      // A timestamp that does not advance gives a duration of 1 instead of wrapping below zero.
      uint64_t d = next > v.time_us ? next - v.time_us : 1;
      d = std::min<uint64_t>(d, std::numeric_limits<uint32_t>::max());
      std::span<const uint8_t> data = v.data.bytes();
      if (desc) data = converted.emplace_back(convert_sample(data, desc->codec));
      vs.push_back(
          FragSample{data, static_cast<uint32_t>(d), v.keyframe ? kFlagsSync : kFlagsNonSync, v.composition_offset_us});
    }

    struct AudioFrag {
      uint32_t track_id;
      uint64_t tfdt;
      std::vector<FragSample> samples;
    };
    std::vector<AudioFrag> afs;
    for (size_t a = 0; a < in.audio.size(); ++a) {
      const auto& samples = in.audio[a].samples;
      AudioFrag af{static_cast<uint32_t>(a + 2), 0, {}};
      while (cursor[a] < samples.size() && samples[cursor[a]].time_us < T) {
        const AudioSample& as = samples[cursor[a]++];
        if (af.samples.empty())
          af.tfdt = sat_u64((static_cast<unsigned __int128>(as.time_us) * kAudioTimescale + 500000) / 1000000);
        af.samples.push_back(FragSample{as.data.bytes(), kOpusFrameTicks, 0});
      }
      // A track with no audio in this group gets no traf.
      if (!af.samples.empty()) afs.push_back(std::move(af));
    }

    const uint64_t V = total_bytes(vs);
    // M is the size of the moof itself, and 8 more bytes skip the mdat header. With M = 200 and V
    // = 5000, video starts at 208 and the first audio track at 5208.
    auto build_moof = [&](uint32_t M) {
      std::vector<Buf> parts;
      parts.push_back(mfhd(seq));
      parts.push_back(traf(1, in.video[s].time_us, vs, M + 8, TrackKind::Video));
      uint64_t off = uint64_t{M} + 8 + V;
      for (const auto& af : afs) {
        parts.push_back(traf(af.track_id, af.tfdt, af.samples, static_cast<uint32_t>(off), TrackKind::Audio));
        off += total_bytes(af.samples);
      }
      return box("moof", concat(std::move(parts)));
    };
    // The offsets depend on the moof's size, but they are fixed-width fields, so a trial build
    // with 0 has the final size and the second build fills in the real values.
    const Buf probe = build_moof(0);
    const Buf moof = build_moof(static_cast<uint32_t>(probe.size()));
    uint64_t mdat_size = 8 + V;
    for (const auto& af : afs) mdat_size += total_bytes(af.samples);

    out.insert(out.end(), moof.begin(), moof.end());
    W hdr;
    hdr.u32(static_cast<uint32_t>(mdat_size)).text("mdat");
    out.insert(out.end(), hdr.b.begin(), hdr.b.end());
    // The copy order must be the one build_moof counted: all video, then the audio fragments in
    // afs order.
    for (const auto& x : vs) out.insert(out.end(), x.data.begin(), x.data.end());
    for (const auto& af : afs)
      for (const auto& x : af.samples) out.insert(out.end(), x.data.begin(), x.data.end());
    ++seq;
  }
  return out;
}

}  // namespace app_lib::capture::clips::mp4mux
