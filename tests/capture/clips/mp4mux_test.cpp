#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>

#include "clip_fixture.hpp"
#include "mp4box.hpp"
#include "mp4mux.hpp"

namespace clips = app_lib::capture::clips;
namespace mp4box = clips::mp4box;
using namespace clips::mp4mux;
using clipfx::be32;
using clipfx::box;
using clipfx::fbox;
using clipfx::fragment;
using clipfx::header_only;
using clipfx::join;

namespace {

// Samples view the clip they were read from, so a clip about to be destroyed
// is refused at compile time.
template <class B>
concept ReadableAs = requires(B&& b) {
  read_clip(std::forward<B>(b));
};
static_assert(ReadableAs<const Buf&> && ReadableAs<Buf&>);
static_assert(!ReadableAs<Buf> && !ReadableAs<Buf&&>);

mp4box::BoxSpan child(const Buf& b, const mp4box::BoxSpan& parent, const char* code, int nth = 0) {
  for (uint64_t pos = parent.payload;;) {
    auto r = mp4box::read_box(b, pos, parent.end);
    if (!r.ok() || !r->has_value()) throw std::runtime_error(std::string("no box ") + code);
    pos = (*r)->end;
    if ((*r)->is(code) && nth-- == 0) return **r;
  }
}

mp4box::BoxSpan top(const Buf& b, const char* code, int nth = 0) {
  return child(b, mp4box::BoxSpan{0, 0, b.size(), {}}, code, nth);
}

uint32_t u32(const Buf& b, uint64_t off) { return *mp4box::be_u32(b, off); }

void put32(Buf& b, uint64_t off, uint32_t v) {
  for (int i = 3; i >= 0; --i, v >>= 8) b[off + i] = uint8_t(v);
}

// Reading an ffmpeg clip, writing it and reading it again keeps every video
// sample byte for byte, with its time and key-frame flag, and every audio
// packet; the written file is accepted and decoded by ffmpeg.
TEST(Mp4Mux, ReadWriteReadKeepsSamples) {
  const auto src = clipfx::fixture("--seconds 3 --tones 440,880");
  const Buf clip = clipfx::read_file(src);
  auto first = read_clip(clip);
  ASSERT_TRUE(first.ok()) << first.error();
  const auto info = clipfx::probe(src);
  EXPECT_EQ(first->video.size(), std::stoul(info["streams"][0]["nb_read_packets"].get<std::string>()));
  ASSERT_EQ(first->audio.size(), 2u);
  EXPECT_EQ(first->audio[0].name, "SoundHandler");
  EXPECT_EQ(first->audio[0].samples.size(), std::stoul(info["streams"][1]["nb_read_packets"].get<std::string>()));
  EXPECT_EQ(first->width, 320u);
  EXPECT_EQ(first->height, 240u);
  EXPECT_EQ(first->fps, 30u);  // ffmpeg's trex carries no default duration
  // The samples are the clip's own bytes, not copies of them.
  const auto in_clip = [&](const SampleData& d) {
    return d.data() >= clip.data() && d.data() + d.size() <= clip.data() + clip.size();
  };
  EXPECT_TRUE(
      std::all_of(first->video.begin(), first->video.end(), [&](const VideoSample& v) { return in_clip(v.data); }));
  for (const auto& track : first->audio)
    EXPECT_TRUE(
        std::all_of(track.samples.begin(), track.samples.end(), [&](const AudioSample& a) { return in_clip(a.data); }));

  auto written = mux(*first);
  ASSERT_TRUE(written.ok()) << written.error();
  auto second = read_clip(*written);
  ASSERT_TRUE(second.ok()) << second.error();
  ASSERT_EQ(second->video.size(), first->video.size());
  for (size_t i = 0; i < first->video.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(second->video[i].data, first->video[i].data);
    EXPECT_EQ(second->video[i].time_us, first->video[i].time_us);
    EXPECT_EQ(second->video[i].keyframe, first->video[i].keyframe);
  }
  EXPECT_EQ(std::get<Buf>(second->video_config), std::get<Buf>(first->video_config));
  ASSERT_EQ(second->audio.size(), 2u);
  for (size_t a = 0; a < 2; ++a) {
    ASSERT_LE(second->audio[a].samples.size(), first->audio[a].samples.size());
    EXPECT_GE(second->audio[a].samples.size() + 2, first->audio[a].samples.size());
    for (size_t i = 0; i < second->audio[a].samples.size(); ++i)
      EXPECT_EQ(second->audio[a].samples[i].data, first->audio[a].samples[i].data);
  }

  const auto p = clipfx::temp_dir() / "rewritten.mp4";
  clipfx::write_file(p, *written);
  const auto out = clipfx::probe(p);
  ASSERT_EQ(out["streams"].size(), 3u);
  EXPECT_EQ(out["streams"][0]["codec_name"], "h264");
  EXPECT_EQ(out["streams"][0]["nb_read_frames"], info["streams"][0]["nb_read_frames"]);
  std::string errors;
  EXPECT_TRUE(clipfx::decodes_cleanly(p, &errors)) << errors;
}

TEST(Mp4Mux, ReaderErrors) {
  const Buf hdr = header_only();
  const Buf mfhd = fbox("mfhd", 0, 0, be32(1));
  const Buf tfhd = fbox("tfhd", 0, 0x020000, be32(1));
  const Buf tfdt = fbox("tfdt", 0, 0, be32(0));
  auto trun = [](uint32_t flags, uint32_t count, int32_t offset, const Buf& rest = {}) {
    return fbox("trun", 0, flags, join({be32(count), be32(uint32_t(offset)), rest}));
  };
  const Buf clip = clipfx::muxed_clip({{0, true}}, {{0}});
  struct Case {
    const char* name;
    Buf input;
    std::string error;
  };
  const Case cases[] = {
      {"damaged box before moov", join({Buf{0, 0, 0, 3, 'f', 'r', 'e', 'e'}, clip}), "no moov box"},
      {"last box overruns the file", join({clip, Buf{0, 0, 0, 99, 'f', 'r', 'e', 'e'}}), "box overruns file"},
      {"base data offset", clipfx::fixture_bytes("--seconds 2 --no-base-moof"), "unsupported tfhd data base"},
      {"no fragments", hdr, "no video samples"},
      {"unknown track", join({hdr, fragment(mfhd, join({fbox("tfhd", 0, 0x020000, be32(9)), tfdt, trun(1, 1, 0)}))}),
       "traf for unknown track"},
      {"trun without data offset", join({hdr, fragment(mfhd, join({tfhd, tfdt, fbox("trun", 0, 0, be32(1))}))}),
       "trun without data offset"},
      {"negative data offset", join({hdr, fragment(mfhd, join({tfhd, tfdt, trun(1, 1, -100000)}))}),
       "negative data offset"},
      {"sample past the end", join({hdr, fragment(mfhd, join({tfhd, tfdt, trun(0x201, 1, 0, be32(1 << 20))}))}),
       "sample overruns file"},
      {"traf without trun", join({hdr, fragment(mfhd, join({tfhd, tfdt}))}), "traf missing trun"},
      // Sample counts are believed only as far as the records and bytes go.
      {"count beyond the trun's records",
       join({hdr, fragment(mfhd, join({tfhd, tfdt, trun(0x201, 0xFFFFFFFF, 0, be32(0))}))}), "unexpected end of file"},
      {"count of empty record-less samples beyond the file",
       join({hdr, fragment(mfhd, join({tfhd, tfdt, trun(0x001, 0xFFFFFFFF, 0)}))}), "unexpected end of file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = read_clip(c.input);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST(Mp4Mux, ReaderFieldRules) {
  // Frame rate from the video trex default duration.
  const std::pair<uint32_t, uint32_t> fps_cases[] = {{33333, 30}, {16667, 60}, {0, 30}, {3000000, 1}};
  for (auto [duration, fps] : fps_cases) {
    Buf clip = clipfx::muxed_clip({{0, true}}, {});
    const auto trex = child(clip, child(clip, top(clip, "moov"), "mvex"), "trex");
    put32(clip, trex.payload + 12, duration);
    auto r = read_clip(clip);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->fps, fps) << duration;
  }

  // Decode times round to the nearest microsecond: dt 1 and 2 at timescale 3.
  Buf clip = clipfx::muxed_clip({{1, true}, {2, true}}, {});
  const auto mdhd = child(clip, child(clip, child(clip, top(clip, "moov"), "trak"), "mdia"), "mdhd");
  put32(clip, mdhd.payload + 12, 3);
  auto r = read_clip(clip);
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_EQ(r->video.size(), 2u);
  EXPECT_EQ(r->video[0].time_us, 333333u);
  EXPECT_EQ(r->video[1].time_us, 666667u);

  // Handler names lose trailing NULs; bytes that are not UTF-8 become U+FFFD.
  clips::mp4mux::MuxInput in;
  in.video.push_back({Buf{1}, 0, true});
  in.video_config = Buf(box("avc1", Buf(78, 0)));
  in.audio.push_back({std::string("Mic\0\0", 5), {}});
  in.audio.push_back({"bad \xC3\x28 \xF0\x9F\x98", {}});
  in.audio.push_back({"", {}});
  auto written = mux(in);
  ASSERT_TRUE(written.ok());
  auto back = read_clip(*written);
  ASSERT_TRUE(back.ok()) << back.error();
  ASSERT_EQ(back->audio.size(), 3u);
  EXPECT_EQ(back->audio[0].name, "Mic");
  EXPECT_EQ(back->audio[1].name, "bad \xEF\xBF\xBD( \xEF\xBF\xBD");
  EXPECT_EQ(back->audio[2].name, "");
}

TEST(Mp4Mux, AnnexBSplitting) {
  using V = std::vector<Buf>;
  const std::pair<Buf, V> cases[] = {
      {{0, 0, 0, 1, 0x65, 0xAA, 0, 0, 1, 0x41, 0xBB}, {{0x65, 0xAA}, {0x41, 0xBB}}},
      {{0, 0, 1, 0, 0, 1, 0x67}, {{}, {0x67}}},
      {{0x12, 0x34, 0x56, 0x78}, {}},
      {{0, 0}, {}},
      {{9, 9, 0, 0, 1, 0x68, 0, 0, 0}, {{0x68, 0, 0, 0}}},
  };
  for (const auto& [in, want] : cases) {
    V got;
    for (auto s : annexb_nals(in)) got.emplace_back(s.begin(), s.end());
    EXPECT_EQ(got, want);
  }
}

TEST(Mp4Mux, WriterLayout) {
  // No audio, fps 0: one trak, one trex of 1,000,000 µs, next_track_ID 2.
  MuxInput in;
  in.video = {{Buf{1, 1}, 0, true}, {Buf{2}, 500, false}, {Buf{3}, 500, false}, {Buf{}, 900, true}};
  in.video_config = Buf(box("avc1", Buf(78, 0)));
  in.width = 1920;
  in.height = 1080;
  auto r = mux(in);
  ASSERT_TRUE(r.ok()) << r.error();
  const Buf& out = *r;
  EXPECT_EQ(top(out, "ftyp").end, 28u);
  const auto moov = top(out, "moov");
  const auto mvhd = child(out, moov, "mvhd");
  EXPECT_EQ(u32(out, mvhd.payload + 16), (900u + 1000000u) / 1000);  // duration in ms
  EXPECT_EQ(u32(out, mvhd.end - 4), 2u);                             // next_track_ID
  const auto mvex = child(out, moov, "mvex");
  EXPECT_EQ(mvex.end - mvex.payload, 32u);  // a single trex
  EXPECT_EQ(u32(out, child(out, mvex, "trex").payload + 12), 1000000u);
  const auto tkhd = child(out, child(out, moov, "trak"), "tkhd");
  EXPECT_EQ(u32(out, tkhd.end - 8), 1920u << 16);

  // Two fragments; the first video trun: durations 500, 1 (equal times), 400;
  // the last sample of the file lasts one frame (F = 1 s at fps 0).
  auto trun_of = [&](int nth) { return child(out, child(out, top(out, "moof", nth), "traf"), "trun"); };
  const auto t0 = trun_of(0);
  EXPECT_EQ(u32(out, t0.payload), 0x000701u);
  EXPECT_EQ(u32(out, t0.payload + 4), 3u);
  EXPECT_EQ(u32(out, t0.payload + 12), 500u);
  EXPECT_EQ(u32(out, t0.payload + 16), 2u);  // size
  EXPECT_EQ(u32(out, t0.payload + 20), 0x02000000u);
  EXPECT_EQ(u32(out, t0.payload + 24), 1u);
  EXPECT_EQ(u32(out, t0.payload + 32), 0x01010000u);
  EXPECT_EQ(u32(out, t0.payload + 36), 400u);
  const auto t1 = trun_of(1);
  EXPECT_EQ(u32(out, t1.payload + 12), 1000000u);
  EXPECT_EQ(u32(out, t1.payload + 16), 0u);  // a 0-byte sample

  // Audio: the first track has nothing in the second fragment, so that
  // fragment's only audio traf is track 3 at M + 8 + V; samples past the end
  // of the last fragment are left out, and a track of such samples still has
  // its trak and trex.
  MuxInput av;
  av.video = {{Buf{7, 7, 7}, 0, true}, {Buf{8, 8}, 1000000, true}};
  av.video_config = in.video_config;
  av.fps = 1;
  av.audio = {{"a", {{Buf{0xA1}, 0}, {Buf{0xA2}, 20000}}},
              {"b", {{Buf{0xB1}, 0}, {Buf{0xB2}, 1500000}, {Buf{0xB3}, 2000000}}},
              {"c", {{Buf{0xC1}, 5000000}}}};
  auto w = mux(av);
  ASSERT_TRUE(w.ok());
  const Buf& o = *w;
  const auto moof1 = top(o, "moof", 1);
  const auto traf_a = child(o, moof1, "traf", 1);
  EXPECT_THROW(child(o, moof1, "traf", 2), std::runtime_error);
  const auto tfhd = child(o, traf_a, "tfhd");
  EXPECT_EQ(u32(o, tfhd.payload), 0x020028u);
  EXPECT_EQ(u32(o, tfhd.payload + 4), 3u);
  EXPECT_EQ(u32(o, child(o, traf_a, "trun").payload + 8), (moof1.end - moof1.start) + 8 + 2);
  const auto tfdt = child(o, traf_a, "tfdt");
  EXPECT_EQ(*mp4box::be_u64(o, tfdt.payload + 4), 72000u);  // 1.5 s at 48 kHz
  auto back = read_clip(o);
  ASSERT_TRUE(back.ok()) << back.error();
  ASSERT_EQ(back->audio.size(), 3u);
  EXPECT_EQ(back->audio[0].samples.size(), 2u);
  EXPECT_EQ(back->audio[1].samples.size(), 2u);  // 2.0 s is past the end (2.0 s)
  EXPECT_EQ(back->audio[1].samples[1].data, Buf{0xB2});
  EXPECT_TRUE(back->audio[2].samples.empty());
  EXPECT_EQ(back->audio[0].samples[1].time_us, 20000u);  // 960 ticks after the first

  // Refusals.
  MuxInput none;
  EXPECT_EQ(mux(none).error(), "no video frames buffered");
  MuxInput late = in;
  late.video[0].keyframe = false;
  EXPECT_EQ(mux(late).error(), "window does not start at a keyframe");
}

// The codec-description form builds the sample entry from the first key
// frame; an ffmpeg-made H.264 elementary stream written this way decodes.
TEST(Mp4Mux, H264DescriptionFromAnnexB) {
  const auto es = clipfx::temp_dir() / "stream.h264";
  ASSERT_EQ(clipfx::run("ffmpeg -hide_banner -v error -y -f lavfi -i testsrc2=size=160x120:rate=30:duration=2 "
                        "-c:v libx264 -preset ultrafast -g 15 -x264-params aud=1 -f h264 '" +
                        es.string() + "' 2>&1"),
            0);
  const Buf bytes = clipfx::read_file(es);
  // Access units start at each access unit delimiter (NAL type 9).
  MuxInput in;
  in.video_config = CodecDescription{VideoCodec::H264, false};
  in.width = 160;
  in.height = 120;
  in.fps = 30;
  std::vector<size_t> starts;
  for (size_t i = 0; i + 4 < bytes.size(); ++i)
    if (bytes[i] == 0 && bytes[i + 1] == 0 && bytes[i + 2] == 1 && (bytes[i + 3] & 0x1F) == 9)
      starts.push_back(i > 0 && bytes[i - 1] == 0 ? i - 1 : i);
  starts.push_back(bytes.size());
  for (size_t k = 0; k + 1 < starts.size(); ++k) {
    Buf au(bytes.begin() + starts[k], bytes.begin() + starts[k + 1]);
    bool key = false;
    for (auto nal : annexb_nals(au))
      if (!nal.empty() && (nal[0] & 0x1F) == 5) key = true;
    in.video.push_back({std::move(au), k * 33333, key});
  }
  ASSERT_EQ(in.video.size(), 60u);
  auto r = mux(in);
  ASSERT_TRUE(r.ok()) << r.error();
  const auto p = clipfx::temp_dir() / "described.mp4";
  clipfx::write_file(p, *r);
  const auto info = clipfx::probe(p);
  EXPECT_EQ(info["streams"][0]["codec_name"], "h264");
  EXPECT_EQ(info["streams"][0]["nb_read_frames"], "60");
  std::string errors;
  EXPECT_TRUE(clipfx::decodes_cleanly(p, &errors)) << errors;

  MuxInput no_sps = in;
  no_sps.video.resize(1);
  no_sps.video[0].data = {0, 0, 0, 1, 0x65, 0x88};
  EXPECT_EQ(mux(no_sps).error(), "no SPS/PPS in first keyframe");
}

TEST(Mp4Mux, Av1DescriptionFromSequenceHeader) {
  // Temporal delimiter, then a sequence header OBU (type 1, with size) whose
  // first payload byte carries seq_profile 1.
  const Buf td = {0x12, 0x00};
  const Buf seq = {0x0A, 0x03, 0x20, 0x11, 0x22};
  MuxInput in;
  in.video = {{join({td, seq, Buf{0x32, 0x01, 0x77}}), 0, true}, {join({td, Buf{0x32, 0x01, 0x78}}), 33333, false}};
  in.video_config = CodecDescription{VideoCodec::AV1, true};
  in.width = 64;
  in.height = 32;
  auto r = mux(in);
  ASSERT_TRUE(r.ok()) << r.error();
  auto back = read_clip(*r);
  ASSERT_TRUE(back.ok()) << back.error();
  const Buf& entry = std::get<Buf>(back->video_config);
  EXPECT_EQ(std::string(entry.begin() + 4, entry.begin() + 8), "av01");
  const Buf av1c(entry.begin() + 86, entry.end());
  EXPECT_EQ(av1c, join({be32(8 + 4 + 5), Buf{'a', 'v', '1', 'C', 0x81, (1 << 5) | 13, (1 << 6) | 0x0C, 0}, seq}));
  EXPECT_EQ(back->video[1].data, (Buf{0x32, 0x01, 0x78}));  // delimiter dropped

  in.video[0].data = join({td, Buf{0x32, 0x01, 0x77}});
  EXPECT_EQ(mux(in).error(), "first keyframe has no AV1 sequence header");
}

}  // namespace
