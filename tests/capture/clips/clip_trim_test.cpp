/*
 * Checks the cutting of fragmented MP4 clips to a millisecond range, from header parsing to the
 * rewritten bytes. A test gets its clip from ffmpeg, from our own muxer or from hand-built
 * fragments, and may damage it with put_be or with_mehd. It then sends the clip through trim,
 * which calls the request entry point. Results are read back with find_path, get_be and fragments,
 * which look at raw box fields, and in places with read_clip or ffprobe. Tests that look at log
 * text create a LogCapture before they call trim.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>

#include "clip_commands.hpp"
#include "framework/testing/log_capture.hpp"
#include "clip_fixture.hpp"
#include "clip_trim.hpp"
#include "mp4box.hpp"
#include "mp4mux.hpp"

namespace clips = app_lib::capture::clips;
namespace mp4box = clips::mp4box;
namespace mp4mux = clips::mp4mux;
using clipfx::be32;
using clipfx::be64;
using clipfx::box;
using clipfx::Buf;
using clipfx::fbox;
using clipfx::fragment;
using clipfx::header_only;
using clipfx::join;

namespace {

// Captures the records of one log target for the life of the object, as
// lines "level text".
class LogCapture {
 public:
  explicit LogCapture(std::string target) : target_(std::move(target)) {}
  // Filters by target on each call, so it shows what has been logged up to that moment. Each line
  // ends in a newline, and no records give an empty string.
  std::string text() const {
    std::string out;
    for (const auto& line : capture_.lines(false, target_)) out += line + "\n";
    return out;
  }

 private:
  std::string target_;
  framework::testing::ScopedLogCapture capture_;
};

// Sends both numbers as decimal header text, so tests that use it pass through the header parser
// too. The full 64-bit range can be given, which the tests with huge ends rely on.
clips::Result<Buf> trim(const Buf& in, uint64_t start, uint64_t end) {
  return clips::trim_clip_request(
      in, clips::Headers{{"x-start-ms", std::to_string(start)}, {"x-end-ms", std::to_string(end)}});
}

// The box reached by following a path of fourccs from the top (first match at
// every level).
mp4box::BoxSpan find_path(const Buf& b, std::initializer_list<const char*> path) {
  // Each match narrows the search to its own payload, so the offsets in the result are absolute in
  // b. Taking the first match means that "trak" gives the first track, which is the video in clips
  // from our muxer. A missing or damaged box throws and ends the test.
  uint64_t pos = 0, end = b.size();
  mp4box::BoxSpan found{};
  for (const char* code : path) {
    auto r = mp4box::find_child(b, pos, end, code);
    if (!r.ok() || !r->has_value()) throw std::runtime_error(std::string("no box ") + code);
    found = **r;
    pos = found.payload;
    end = found.end;
  }
  return found;
}

// Bytes 0x01 0x02 give 0x0102. The caller must make sure that all the bytes lie inside b and that
// there are at most 8 of them.
uint64_t get_be(const Buf& b, uint64_t off, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | b[off + i];
  return v;
}

void put_be(Buf& b, uint64_t off, uint64_t v, int bytes) {
  // Fills from the last byte backwards; bits of v above the given width are dropped. The field
  // keeps its length, so no box size needs to change after a patch.
  for (int i = bytes - 1; i >= 0; --i, v >>= 8) b[off + i] = uint8_t(v);
}

// Every moof's (sequence number, [(track, tfdt)...]) in file order.
struct FragView {
  // Stays 0 when the moof has no mfhd.
  uint32_t seq;
  // In traf order, with each time in its own track's timescale: 2 s is 2000000 for the muxer's
  // video and 96000 for its 48 kHz audio.
  std::vector<std::pair<uint32_t, uint64_t>> times;
};
std::vector<FragView> fragments(const Buf& b) {
  std::vector<FragView> out;
  for (uint64_t pos = 0;;) {
    auto top = mp4box::read_box(b, pos, b.size());
    // The walk stops at the end of the buffer and also at a damaged box, so a test must compare
    // the number of fragments to notice a cut-off list.
    if (!top.ok() || !top->has_value()) break;
    const auto moof = **top;
    // Moves on before the type check, or the continue below would read the same box forever.
    pos = moof.end;
    if (!moof.is("moof")) continue;
    FragView f{};
    for (uint64_t p = moof.payload;;) {
      auto c = mp4box::read_box(b, p, moof.end);
      if (!c.ok() || !c->has_value()) break;
      p = (*c)->end;
      // The first 4 payload bytes are version and flags, here and in tfhd and tfdt, so the first
      // field is at offset 4.
      if ((*c)->is("mfhd")) f.seq = uint32_t(get_be(b, (*c)->payload + 4, 4));
      if (!(*c)->is("traf")) continue;
      // tfhd and tfdt are dereferenced unchecked, so each traf given to this helper must hold
      // both.
      auto tfhd = **mp4box::find_child(b, (*c)->payload, (*c)->end, "tfhd");
      auto tfdt = **mp4box::find_child(b, (*c)->payload, (*c)->end, "tfdt");
      // A version 1 tfdt holds a 64-bit time, other versions a 32-bit one.
      const bool wide = b[tfdt.payload] == 1;
      f.times.emplace_back(uint32_t(get_be(b, tfhd.payload + 4, 4)), get_be(b, tfdt.payload + 4, wide ? 8 : 4));
    }
    out.push_back(f);
  }
  return out;
}

// The clip with the given box placed first in its mvex (moov rebuilt).
Buf with_mehd(const Buf& clip, const Buf& mehd) {
  // box() computes the sizes of mvex and moov afresh, but nothing behind moov is patched. The
  // fragments move by the size of the added box, so the clip must not locate its samples by
  // absolute file offsets.
  const auto moov = find_path(clip, {"moov"});
  Buf children;
  for (uint64_t pos = moov.payload; pos < moov.end;) {
    const auto b = **mp4box::read_box(clip, pos, moov.end);
    pos = b.end;
    if (b.is("mvex"))
      children = join({children, box("mvex", join({mehd, Buf(clip.begin() + b.payload, clip.begin() + b.end)}))});
    else
      children = join({children, Buf(clip.begin() + b.start, clip.begin() + b.end)});
  }
  return join(
      {Buf(clip.begin(), clip.begin() + moov.start), box("moov", children), Buf(clip.begin() + moov.end, clip.end())});
}

// These three are the sound parts of a hand-built fragment. Each error case leaves out or damages
// one part and keeps the others, so that the expected error can only come from that part.
Buf good_mfhd() { return fbox("mfhd", 0, 0, be32(7)); }
Buf good_tfhd() { return fbox("tfhd", 0, 0x020000, be32(1)); }
// Flags 5 announce a data offset and first-sample flags, which follow the sample count of 1 in
// that order.
Buf good_trun() { return fbox("trun", 0, 0x000005, join({be32(1), be32(0), be32(0x02000000)})); }

TEST(ClipTrim, HeaderRules) {
  const Buf clip = clipfx::fixture_bytes("--seconds 3");
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    std::string error;  // empty: accepted
  };
  const std::string bad_start = "missing/invalid x-start-ms header";
  const std::string bad_end = "missing/invalid x-end-ms header";
  // A value is plain digits with at most one leading plus, and blanks around it are refused.
  // 18446744073709551616 is 2^64, one too large for the parser, while 2^64 - 1 is a valid end.
  // Header names match in any letter case. With both headers missing, the start is the one
  // reported, and equal or reversed bounds are an empty range.
  const Case cases[] = {
      {{}, bad_start},
      {{{"x-end-ms", "100"}}, bad_start},
      {{{"x-start-ms", "0"}}, bad_end},
      {{{"x-start-ms", "-5"}, {"x-end-ms", "100"}}, bad_start},
      {{{"x-start-ms", " 5"}, {"x-end-ms", "100"}}, bad_start},
      {{{"x-start-ms", "5 "}, {"x-end-ms", "100"}}, bad_start},
      {{{"x-start-ms", ""}, {"x-end-ms", "100"}}, bad_start},
      {{{"x-start-ms", "+"}, {"x-end-ms", "100"}}, bad_start},
      {{{"x-start-ms", "++5"}, {"x-end-ms", "100"}}, bad_start},
      {{{"x-start-ms", "1.5"}, {"x-end-ms", "100"}}, bad_start},
      {{{"x-start-ms", "0x10"}, {"x-end-ms", "100"}}, bad_start},
      {{{"x-start-ms", "18446744073709551616"}, {"x-end-ms", "100"}}, bad_start},
      {{{"x-start-ms", "5\x80"}, {"x-end-ms", "100"}}, bad_start},
      {{{"x-start-ms", "0"}, {"x-end-ms", "1e3"}}, bad_end},
      {{{"x-start-ms", "500"}, {"x-end-ms", "500"}}, "empty range"},
      {{{"x-start-ms", "18446744073709551615"}, {"x-end-ms", "5"}}, "empty range"},
      {{{"X-Start-MS", "+0"}, {"X-END-ms", "+1500"}}, ""},
      {{{"x-start-ms", "0"}, {"x-end-ms", "18446744073709551615"}}, ""},
  };
  for (const Case& c : cases) {
    clips::Headers h;
    std::string shown;
    for (const auto& [k, v] : c.headers) {
      h.set(k, v);
      shown += k + "=" + v + " ";
    }
    SCOPED_TRACE(shown);
    auto r = clips::trim_clip_request(clip, h);
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok()) << r.error();
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), c.error);
    }
  }
  // A leading plus is the same number.
  auto plus = clips::trim_clip_request(clip, clips::Headers{{"x-start-ms", "+0"}, {"x-end-ms", "+1500"}});
  // trim sends the same numbers without the plus, so the two outputs must match byte for byte.
  auto bare = trim(clip, 0, 1500);
  ASSERT_TRUE(plus.ok() && bare.ok());
  EXPECT_EQ(*plus, *bare);
}

TEST(ClipTrim, ClipFormatErrors) {
  const Buf clip = clipfx::muxed_clip({{0, true}, {1000000, true}}, {{0, 1000000}});
  const auto moov = find_path(clip, {"moov"});
  // Ends right after moov, so it is a valid MP4 without a single moof.
  const Buf head(clip.begin(), clip.begin() + moov.end);
  const Buf frags(clip.begin() + moov.end, clip.end());

  Buf no_video = clip;
  {
    const auto hdlr = find_path(no_video, {"moov", "trak", "mdia", "hdlr"});
    // The handler type comes after 4 bytes of version and flags and 4 more bytes. Overwriting it
    // in the first track leaves the clip with no track that calls itself video.
    std::memcpy(no_video.data() + hdlr.payload + 8, "soun", 4);
  }
  Buf overflow = clip;  // an audio timescale so large that its new duration cannot fit 32 bits
  {
    uint64_t pos = moov.payload;
    int traks = 0;
    while (true) {
      auto b = **mp4box::read_box(overflow, pos, moov.end);
      pos = b.end;
      // The second trak is the audio track. The counter moves only on trak boxes, because the &&
      // skips the increment for other children of moov.
      if (b.is("trak") && ++traks == 2) {
        auto mdia = **mp4box::find_child(overflow, b.payload, b.end, "mdia");
        auto mdhd = **mp4box::find_child(overflow, mdia.payload, mdia.end, "mdhd");
        // In this mdhd layout the timescale is at offset 12 and the duration at 16. At 0xFFFFFFFF
        // ticks per second, one second just fills 32 bits, so any longer duration cannot be
        // written.
        put_be(overflow, mdhd.payload + 12, 0xFFFFFFFF, 4);
        break;
      }
    }
  }
  const Buf hdr = header_only();
  const Buf no_base_moof = clipfx::fixture_bytes("--seconds 2 --no-base-moof");
  // Version 1 promises a 64-bit duration, but only 4 bytes follow; the next 4 would belong to
  // whatever comes after the box.
  const Buf short_mehd = with_mehd(clip, fbox("mehd", 1, 0, be32(2000)));
  const Buf empty_mehd = with_mehd(clip, box("mehd", {}));

  struct Case {
    const char* name;
    Buf input;
    uint64_t start, end;
    std::string error;
  };
  // The case with moov moved back splits the clip at byte 28, which has to be where ftyp ends;
  // another ftyp length needs another number. The trailing garbage is 4 bytes, too few for an
  // 8-byte box header. Hand-built fragments start at time 0 and are trimmed from 0 to 1000 ms, so
  // the range itself does not rule them out.
  const Case cases[] = {
      {"empty body", {}, 0, 1000, "no moov box"},
      {"plain mp4 without fragments", head, 0, 1000, "not a fragmented mp4"},
      {"moov after the first fragment",
       join({Buf(clip.begin(), clip.begin() + 28), frags, Buf(clip.begin() + 28, clip.begin() + moov.end)}), 0, 1000,
       "moov after first fragment"},
      {"trailing garbage", join({clip, Buf{0, 0, 0, 9}}), 0, 1000, "truncated box header"},
      {"no video handler", no_video, 0, 1000, "no video track"},
      {"range before the first fragment", clipfx::muxed_clip({{5000000, true}}, {}), 0, 1000,
       "nothing inside the range"},
      {"base data offset", no_base_moof, 0, 1000, "unsupported tfhd base-data-offset"},
      {"duration that does not fit 32 bits", overflow, 0, 3000, "duration overflow"},
      {"moof without mfhd", join({hdr, fragment({}, join({good_tfhd(), fbox("tfdt", 0, 0, be32(0)), good_trun()}))}), 0,
       1000, "moof missing mfhd"},
      {"traf without tfdt", join({hdr, fragment(good_mfhd(), join({good_tfhd(), good_trun()}))}), 0, 1000,
       "traf missing tfdt"},
      // A short box never lends its neighbour's bytes to a field read or written in place.
      {"mfhd without a sequence number",
       join({hdr, fragment(fbox("mfhd", 0, 0, {}), join({good_tfhd(), fbox("tfdt", 0, 0, be32(0)), good_trun()}))}), 0,
       1000, "unexpected end of file"},
      {"64-bit tfdt holding 4 bytes",
       join({hdr, fragment(good_mfhd(), join({good_tfhd(), fbox("tfdt", 1, 0, be32(0)), good_trun()}))}), 0, 1000,
       "unexpected end of file"},
      {"64-bit mehd holding 4 bytes", short_mehd, 0, 1000, "unexpected end of file"},
      {"mehd without version", empty_mehd, 0, 1000, "truncated mehd"},
      {"tfdt without version", join({hdr, fragment(good_mfhd(), join({good_tfhd(), box("tfdt", {}), good_trun()}))}), 0,
       1000, "truncated tfdt"},
      {"trun flags past its box",
       join(
           {hdr, fragment(good_mfhd(), join({good_tfhd(), fbox("tfdt", 0, 0, be32(0)), fbox("trun", 0, 5, be32(1))}))}),
       0, 1000, "unexpected end of file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = trim(c.input, c.start, c.end);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST(ClipTrim, WorkedExampleRewritesHeaderAndFragments) {
  // Key frames at 0, 2, 4, 6 s (plus a frame after each), audio at the same
  // instants; frame duration 1 s, so the movie lasts 8000 ms.
  const Buf clip = with_mehd(clipfx::muxed_clip({{0, true},
                                                 {1000000, false},
                                                 {2000000, true},
                                                 {3000000, false},
                                                 {4000000, true},
                                                 {5000000, false},
                                                 {6000000, true},
                                                 {7000000, false}},
                                                {{0, 2000000, 4000000, 6000000}}),
                             fbox("mehd", 0, 0, be32(8000)));
  // Has to exist before the trim, or the lines checked at the end would not be captured.
  LogCapture log("app_lib::capture::clips::clip_trim");
  // The start of 3000 ms falls inside the fragment at 2 s, so the cut moves back to 2000. The
  // fragment at 4 s starts before the end of 5000 and stays whole, and the one at 6 s is dropped.
  // The result runs from 2000 to 6000 ms, which is 4000 ms.
  auto r = trim(clip, 3000, 5000);
  ASSERT_TRUE(r.ok()) << r.error();
  const Buf& out = *r;
  EXPECT_EQ(out.capacity(), out.size());  // sized once, exactly

  const auto f = fragments(out);
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(f[0].seq, 1u);
  EXPECT_EQ(f[1].seq, 2u);
  using TT = std::vector<std::pair<uint32_t, uint64_t>>;
  EXPECT_EQ(f[0].times, (TT{{1, 0}, {2, 0}}));
  // The second fragment was at 4 s and the cut is at 2 s. Video gives 4000000 - 2000000 = 2000000,
  // and audio at 48 kHz gives 192000 - 96000 = 96000.
  EXPECT_EQ(f[1].times, (TT{{1, 2000000}, {2, 96000}}));

  const auto mvhd = find_path(out, {"moov", "mvhd"});
  // mvhd, mehd and tkhd count in the movie timescale, here milliseconds, while mdhd counts in the
  // track's own, so the same 4 s appears there as 4000000.
  EXPECT_EQ(get_be(out, mvhd.payload + 16, 4), 4000u);
  EXPECT_EQ(get_be(out, find_path(out, {"moov", "mvex", "mehd"}).payload + 4, 4), 4000u);
  const auto tkhd = find_path(out, {"moov", "trak", "tkhd"});
  EXPECT_EQ(get_be(out, tkhd.payload + 20, 4), 4000u);
  const auto mdhd = find_path(out, {"moov", "trak", "mdia", "mdhd"});
  EXPECT_EQ(get_be(out, mdhd.payload + 16, 4), 4000000u);

  // The output reads back as a clip: 4 video samples from 0 to 3 s.
  auto back = mp4mux::read_clip(out);
  ASSERT_TRUE(back.ok()) << back.error();
  ASSERT_EQ(back->video.size(), 4u);
  EXPECT_EQ(back->video[0].time_us, 0u);
  // The last kept frame was at 5 s, and 5 - 2 = 3.
  EXPECT_EQ(back->video[3].time_us, 3000000u);
  EXPECT_EQ(back->video[0].data, (Buf{0xAA, 2, 0x01}));  // the 2 s key frame
  ASSERT_EQ(back->audio.size(), 1u);
  EXPECT_EQ(back->audio[0].samples.size(), 2u);

  const std::string text = log.text();
  EXPECT_NE(text.find("info [ClipTrim] fragments=4 keyframe_led=4 kept=2 cut_ms=2000 video_ts=1000000 "
                      "range=3000..5000ms"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("info [ClipTrim] moov durations 8000ms → 4000ms"), std::string::npos) << text;
  EXPECT_NE(text.find(fmt::format("info [ClipTrim] {} bytes → {} bytes (3000–5000 ms)", clip.size(), out.size())),
            std::string::npos)
      << text;
}

TEST(ClipTrim, DurationsAndWarnings) {
  // Two fragments, at 0 and 2 s, and a movie of 4000 ms.
  const Buf clip = clipfx::muxed_clip({{0, true}, {1000000, false}, {2000000, true}, {3000000, false}}, {{0}});
  {
    // The whole range: every fragment kept and warned about; the duration
    // runs from the cut to the old end.
    LogCapture log("app_lib::capture::clips::clip_trim");
    auto r = trim(clip, 0, 10000);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_NE(log.text().find("warning [ClipTrim] kept every fragment — range covers the whole file?"),
              std::string::npos);
    // The old end of 4000 less the cut at 0, not the requested 10000.
    EXPECT_EQ(get_be(*r, find_path(*r, {"moov", "mvhd"}).payload + 16, 4), 4000u);
  }
  {
    // Starting past the last fragment keeps the last key-frame-led one; with a
    // start whose product with the timescale passes 64 bits the same holds.
    for (uint64_t start : {uint64_t{9000}, uint64_t{18446744073709551000ull}}) {
      auto r = trim(clip, start, 18446744073709551615ull);
      ASSERT_TRUE(r.ok()) << r.error();
      const auto f = fragments(*r);
      ASSERT_EQ(f.size(), 1u);
      EXPECT_EQ(f[0].times.front(), (std::pair<uint32_t, uint64_t>{1, 0}));
      // The cut is at the last fragment, so 4000 - 2000 = 2000 ms are left.
      EXPECT_EQ(get_be(*r, find_path(*r, {"moov", "mvhd"}).payload + 16, 4), 2000u);
    }
  }
  {
    LogCapture log("app_lib::capture::clips::clip_trim");
    // One key frame makes one fragment. It is returned whole with a warning, although the range
    // ends after 10 ms.
    auto one = trim(clipfx::muxed_clip({{0, true}}, {}), 0, 10);
    ASSERT_TRUE(one.ok()) << one.error();
    EXPECT_NE(log.text().find("warning [ClipTrim] single-fragment file — fragment-level trim can't cut inside it"),
              std::string::npos);
  }
  {
    // A movie duration of 0 leaves the durations alone and logs no durations line.
    Buf zero = clip;
    put_be(zero, find_path(zero, {"moov", "mvhd"}).payload + 16, 0, 4);
    LogCapture log("app_lib::capture::clips::clip_trim");
    auto r = trim(zero, 2500, 3000);
    ASSERT_TRUE(r.ok()) << r.error();
    // The fragment at 2 s alone is kept, so a rewritten duration would be 2000; 4000 shows that
    // the field was left as it was.
    EXPECT_EQ(get_be(*r, find_path(*r, {"moov", "trak", "tkhd"}).payload + 20, 4), 4000u);
    EXPECT_EQ(log.text().find("moov durations"), std::string::npos);
  }
}

// Trims of an ffmpeg-made clip (30 fps, a key frame and so a fragment every
// second, two Opus tracks), checked by ffprobe and a full decode.
TEST(ClipTrim, FfmpegClipTrimsAtInsideAndAcrossFragments) {
  const Buf clip = clipfx::fixture_bytes("--seconds 6 --gop 30 --tones 440,880");
  struct Case {
    const char* name;
    uint64_t start, end;
    int fragments;
  };
  // A fragment is kept when it starts before the end: an end of 2000 leaves out the one at 2 s,
  // while 1007 still takes the one at 1 s. A start of 1500 goes back to the fragment at 1 s, so
  // 1500 to 2500 keeps two, and 2500 to 4500 keeps those at 2, 3 and 4 s.
  const Case cases[] = {
      {"from the first fragment to a boundary", 0, 2000, 2},
      {"end just past a fragment's start keeps that fragment", 0, 1007, 2},
      {"start inside a fragment", 1500, 2500, 2},
      {"across several fragments", 2500, 4500, 3},
      {"start past the last fragment", 5500, 9000, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = trim(clip, c.start, c.end);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_LT(r->size(), clip.size());
    // Start and end are in the name because all cases write to the same folder.
    const auto p = clipfx::fs::path(clipfx::temp_dir()) /
                   (std::string("trim-") + std::to_string(c.start) + "-" + std::to_string(c.end) + ".mp4");
    clipfx::write_file(p, *r);
    const auto info = clipfx::probe(p);
    ASSERT_EQ(info["streams"].size(), 3u);
    EXPECT_EQ(info["streams"][0]["codec_name"], "h264");
    EXPECT_EQ(info["streams"][1]["codec_name"], "opus");
    EXPECT_EQ(info["streams"][2]["codec_name"], "opus");
    // Each fragment holds one second of 30 frames, and whole fragments are kept, so the count is
    // exact.
    EXPECT_EQ(std::stoi(info["streams"][0]["nb_read_frames"].get<std::string>()), 30 * c.fragments);
    for (const auto& s : info["streams"]) {
      // The cut is taken off the times of each track, so video and both audio streams must all
      // begin at 0.
      EXPECT_NEAR(std::stod(s["start_time"].get<std::string>()), 0.0, 1e-3);
      EXPECT_NEAR(std::stod(s["duration"].get<std::string>()), c.fragments, 0.05);
    }
    std::string errors;
    EXPECT_TRUE(clipfx::decodes_cleanly(p, &errors)) << errors;
  }
}

TEST(ClipTrim, WriteDurWidths) {
  // Room for one 64-bit field and one 32-bit field right behind it, so the second write ends
  // exactly at the buffer's end.
  Buf out(12, 0xEE);
  ASSERT_TRUE(clips::clip_trim::write_dur(out, 0, true, 0x0102030405060708ull).ok());
  EXPECT_EQ(get_be(out, 0, 8), 0x0102030405060708ull);
  ASSERT_TRUE(clips::clip_trim::write_dur(out, 8, false, 0xFFFFFFFFull).ok());
  EXPECT_EQ(get_be(out, 8, 4), 0xFFFFFFFFull);
  // One more than the largest 32-bit value: refused, not shortened to 0.
  EXPECT_EQ(clips::clip_trim::write_dur(out, 8, false, 0x100000000ull).error(), "duration overflow");
  // Bytes 9 to 12 would be needed, but the last index is 11.
  EXPECT_EQ(clips::clip_trim::write_dur(out, 9, false, 1).error(), "unexpected end of file");
}

}  // namespace
