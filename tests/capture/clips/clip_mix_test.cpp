#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <sstream>
#include <string>

#include <opus.h>

#include "clip_commands.hpp"
#include "framework/testing/log_capture.hpp"
#include "clip_fixture.hpp"
#include "clip_mix.hpp"
#include "mp4box.hpp"
#include "mp4mux.hpp"

namespace clips = app_lib::capture::clips;
namespace mp4box = clips::mp4box;
namespace mp4mux = clips::mp4mux;
using clipfx::Buf;

namespace {

clips::Result<Buf> mix(const Buf& clip, const std::string& keep) {
  return clips::mix_clip_audio_request(clip, clips::Headers{{"x-keep", keep}});
}

// Opus packets of a sine, 20 ms each (or frame_ms), made with libopus.
std::vector<Buf> opus_packets(int count, double freq, double amp, int frame_ms = 20) {
  int err = 0;
  OpusEncoder* enc = opus_encoder_create(48000, 2, OPUS_APPLICATION_AUDIO, &err);
  const int n = 48 * frame_ms;
  std::vector<float> pcm(size_t(n) * 2);
  std::vector<Buf> out;
  for (int p = 0; p < count; ++p) {
    for (int i = 0; i < n; ++i) {
      const double t = double(p * n + i) / 48000;
      pcm[2 * i] = pcm[2 * i + 1] = float(amp * std::sin(2 * M_PI * freq * t));
    }
    unsigned char buf[4000];
    const int len = opus_encode_float(enc, pcm.data(), n, buf, sizeof buf);
    out.emplace_back(buf, buf + len);
  }
  opus_encoder_destroy(enc);
  return out;
}

// A clip of ours with one key frame per second and the given audio tracks.
Buf clip_with(const std::vector<std::vector<mp4mux::AudioSample>>& tracks, int seconds = 4) {
  mp4mux::MuxInput in;
  for (int s = 0; s < seconds * 30; ++s) in.video.push_back({Buf{uint8_t(s)}, uint64_t(s) * 33333, s % 30 == 0});
  in.video_config = Buf(clipfx::box("avc1", Buf(78, 0)));
  in.fps = 30;
  for (size_t t = 0; t < tracks.size(); ++t) in.audio.push_back({"T" + std::to_string(t), tracks[t]});
  auto r = mp4mux::mux(in);
  if (!r) throw std::runtime_error(r.error());
  return std::move(r.value());
}

std::vector<mp4mux::AudioSample> timed(const std::vector<Buf>& packets, uint64_t start_us, uint64_t step_us) {
  std::vector<mp4mux::AudioSample> out;
  for (size_t i = 0; i < packets.size(); ++i) out.push_back({packets[i], start_us + i * step_us});
  return out;
}

TEST(ClipMix, KeepHeader) {
  const std::pair<std::string, std::vector<bool>> flags[] = {
      {"", {false}},
      {"1", {true}},
      {" 1 , 0 ,\t1 ", {true, false, true}},
      {"1,,1", {true, false, true}},
      {"true,01,1", {false, false, true}},
      {"1,", {true, false}},
  };
  for (const auto& [value, want] : flags) EXPECT_EQ(clips::parse_keep_flags(value), want) << value;

  const Buf clip = clipfx::muxed_clip({{0, true}}, {});
  EXPECT_EQ(clips::mix_clip_audio_request(clip, {}).error(), "missing x-keep header");
  EXPECT_EQ(mix(clip, "1,\x80").error(), "missing x-keep header");
  EXPECT_EQ(mix(clip, "1\x7F").error(), "missing x-keep header");
  EXPECT_EQ(mix(clip, "1\n").error(), "missing x-keep header");
  EXPECT_TRUE(clips::mix_clip_audio_request(clip, clips::Headers{{"X-Keep", "1"}}).ok());
  EXPECT_EQ(mix({}, "1").error(), "no moov box");
}

// ffmpeg-made clips with one to three Opus tracks, each kept, dropped or
// mixed; ffprobe sees the expected tracks and lengths and ffmpeg decodes all.
TEST(ClipMix, FfmpegClipsKeepDropAndMix) {
  struct Case {
    const char* tones;
    const char* keep;
    int audio_tracks;
  };
  const Case cases[] = {
      {"440,660,880", "", 0}, {"440,660,880", "1", 1}, {"440,660,880", "0,1,1", 1}, {"440,660,880", "1,1,1", 1},
      {"440,660", "1, 1", 1}, {"440", "1", 1},         {"440", "0,1", 0},           {"none", "1", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tones) + " keep=" + c.keep);
    const Buf clip = clipfx::fixture_bytes(std::string("--seconds 3 --tones ") + c.tones);
    auto r = mix(clip, c.keep);
    ASSERT_TRUE(r.ok()) << r.error();
    const auto p = clipfx::temp_dir() / (std::string("mix-") + c.tones + "-" + c.keep + ".mp4");
    clipfx::write_file(p, *r);
    const auto info = clipfx::probe(p);
    ASSERT_EQ(info["streams"].size(), size_t(1 + c.audio_tracks));
    EXPECT_EQ(info["streams"][0]["codec_name"], "h264");
    EXPECT_EQ(info["streams"][0]["nb_read_frames"], "90");
    for (int a = 1; a <= c.audio_tracks; ++a) {
      const auto& s = info["streams"][a];
      EXPECT_EQ(s["codec_name"], "opus");
      EXPECT_EQ(s["channels"], 2);
      EXPECT_EQ(s["tags"]["handler_name"], "Tolva Audio");
      EXPECT_NEAR(std::stod(s["duration"].get<std::string>()), 3.0, 0.1);
    }
    std::string errors;
    EXPECT_TRUE(clipfx::decodes_cleanly(p, &errors)) << errors;
  }

  // One kept track of three is the first one, packets untouched.
  const Buf three = clipfx::fixture_bytes("--seconds 3 --tones 440,660,880");
  auto in = mp4mux::read_clip(three);
  const auto mixed = mix(three, "1");
  ASSERT_TRUE(mixed.ok()) << mixed.error();
  auto out = mp4mux::read_clip(*mixed);  // views the mixed clip's bytes
  ASSERT_TRUE(in.ok() && out.ok());
  ASSERT_EQ(out->audio.size(), 1u);
  ASSERT_FALSE(out->audio[0].samples.empty());
  for (size_t i = 0; i < out->audio[0].samples.size(); ++i)
    ASSERT_EQ(out->audio[0].samples[i].data, in->audio[0].samples[i].data) << i;
}

// The video packets' presentation and decode times as ffprobe reads them, in
// seconds, in file order.
std::vector<std::pair<double, double>> video_times(const clipfx::fs::path& p) {
  std::string out;
  if (clipfx::run(
          "ffprobe -v error -select_streams v:0 -show_entries packet=pts_time,dts_time -of json '" + p.string() + "'",
          &out) != 0)
    throw std::runtime_error("ffprobe failed on " + p.string());
  const auto probed = nlohmann::json::parse(out);
  std::vector<std::pair<double, double>> times;
  for (const auto& pkt : probed["packets"])
    times.emplace_back(std::stod(pkt["pts_time"].get<std::string>()), std::stod(pkt["dts_time"].get<std::string>()));
  return times;
}

// A clip with B-frames (decode order differs from presentation order) keeps
// its frames' presentation times through a remix, and ffmpeg reads the result
// without a timestamp complaint. Kept, dropped and mixed audio alike.
TEST(ClipMix, BFrameClipKeepsPresentationTimes) {
  const auto src = clipfx::fixture("--seconds 2 --tones 440,660 --bframes 2 --gop 15");
  const auto before = video_times(src);
  ASSERT_EQ(before.size(), 60u);
  bool reordered = false;
  for (const auto& [pts, dts] : before) reordered |= pts != dts;
  ASSERT_TRUE(reordered) << "the fixture has no B-frames";

  for (const char* keep : {"1,1", "0,1", "0,0"}) {
    SCOPED_TRACE(keep);
    auto r = mix(clipfx::read_file(src), keep);
    ASSERT_TRUE(r.ok()) << r.error();
    const auto out = clipfx::temp_dir() / (std::string("bframes-") + keep + ".mp4");
    clipfx::write_file(out, *r);
    const auto after = video_times(out);
    ASSERT_EQ(after.size(), before.size());
    for (size_t i = 0; i < before.size(); ++i) {
      EXPECT_NEAR(after[i].first, before[i].first, 1e-6) << "pts of packet " << i;
      EXPECT_NEAR(after[i].second, before[i].second, 1e-6) << "dts of packet " << i;
    }
    // Warnings too: a muxer that sees non-monotonic timestamps only warns.
    std::string complaints;
    EXPECT_EQ(
        clipfx::run("ffmpeg -hide_banner -v warning -i '" + out.string() + "' -map 0 -f null - 2>&1", &complaints), 0);
    EXPECT_EQ(complaints, "");
  }
}

TEST(ClipMix, MixedTonesAreBothHeardAndClampAtFullScale) {
  const auto measure = [](const std::string& tones, const std::string& keep, const std::string& amp) {
    const Buf clip = clipfx::fixture_bytes("--seconds 2 --tones " + tones + " --amp " + amp);
    auto r = mix(clip, keep);
    if (!r) throw std::runtime_error(r.error());
    const auto p = clipfx::temp_dir() / ("tones-" + tones + "-" + keep + "-" + amp + ".mp4");
    clipfx::write_file(p, *r);
    return clipfx::decode_audio(p, 0);
  };
  // Quarter-scale tones give a Goertzel power near (0.25 / 2)^2 = 0.0156.
  const auto both = measure("440,1000", "1,1", "0.25");
  EXPECT_GT(clipfx::tone_power(both, 440), 0.008);
  EXPECT_GT(clipfx::tone_power(both, 1000), 0.008);
  EXPECT_LT(clipfx::tone_power(both, 700), 0.0005);
  const auto first = measure("440,1000", "1,0", "0.25");
  EXPECT_GT(clipfx::tone_power(first, 440), 0.008);
  EXPECT_LT(clipfx::tone_power(first, 1000), 0.0005);

  // Two full-scale sines in phase sum to twice full scale; clamped, the mix
  // is a flattened sine whose RMS stays below 1 (unclamped it would be 1.41).
  const auto loud = measure("440,440", "1,1", "1.0");
  double sum = 0;
  for (size_t i = 4800; i < loud.size(); ++i) sum += double(loud[i]) * loud[i];
  const double rms = std::sqrt(sum / double(loud.size() - 4800));
  EXPECT_GT(rms, 0.75);
  EXPECT_LT(rms, 1.0);
}

TEST(ClipMix, PacketsMatchByIndex) {
  // 100 and 150 packets give 150. Packet i takes the time of the first track
  // that has a packet i, even an empty one (which is not decoded); from 100
  // on only the second track is left. Each written fragment anchors its
  // audio on its first packet, so those times are visible after reading.
  auto a = timed(opus_packets(100, 440, 0.2), 0, 20000);
  auto b = timed(opus_packets(150, 660, 0.2), 7000, 20000);
  a[50].data.clear();
  a[50].time_us = 1010000;  // first packet of the fragment at 1 s
  auto r = clips::clip_mix::remix(clip_with({a, b}), {true, true});
  ASSERT_TRUE(r.ok()) << r.error();
  auto back = mp4mux::read_clip(*r);
  ASSERT_TRUE(back.ok()) << back.error();
  ASSERT_EQ(back->audio.size(), 1u);
  EXPECT_EQ(back->audio[0].name, "Tolva Audio");
  ASSERT_EQ(back->audio[0].samples.size(), 150u);
  std::set<uint64_t> times;
  for (const auto& s : back->audio[0].samples) times.insert(s.time_us);
  EXPECT_TRUE(times.count(0));
  EXPECT_TRUE(times.count(1010000));   // from the empty packet of track 0
  EXPECT_FALSE(times.count(1007000));  // not track 1's packet 50
  EXPECT_TRUE(times.count(2007000));   // packet 100: track 1 alone

  // A 40 ms packet is larger than the 20 ms decode buffer.
  auto longp = timed(opus_packets(3, 440, 0.2, 40), 0, 40000);
  auto bad = clips::clip_mix::remix(clip_with({longp, b}), {true, true});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), std::string("Opus decode: ") + opus_strerror(OPUS_BUFFER_TOO_SMALL));
  auto garbage = timed({Buf{0xFF, 0xFF, 0xFF}}, 0, 20000);
  EXPECT_EQ(clips::clip_mix::remix(clip_with({garbage, b}), {true, true}).error().rfind("Opus decode: ", 0), 0u);
}

TEST(ClipMix, KeyFrameRuleAndLogLine) {
  // A first video sample that is not a sync sample is refused whatever the flags.
  Buf clip = clip_with({timed(opus_packets(10, 440, 0.2), 0, 20000)});
  {
    auto moov = **mp4box::find_child(clip, 0, clip.size(), "moof");
    auto traf = **mp4box::find_child(clip, moov.payload, moov.end, "traf");
    auto trun = **mp4box::find_child(clip, traf.payload, traf.end, "trun");
    // First record: duration, size, flags.
    const uint64_t flags = trun.payload + 12 + 8;
    clip[flags] = 0x01;
    clip[flags + 1] = 0x01;
  }
  EXPECT_EQ(mix(clip, "0").error(), "window does not start at a keyframe");
  EXPECT_EQ(mix(clip, "1").error(), "window does not start at a keyframe");

  const Buf good = clip_with({timed(opus_packets(10, 440, 0.2), 0, 20000), {}});
  framework::testing::ScopedLogCapture log;
  auto r = mix(good, "1, 0");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(log.lines(false, "app_lib::capture::clips::clip_mix"),
            std::vector<std::string>{"info [ClipMix] " + std::to_string(good.size()) + " bytes → " +
                                     std::to_string(r->size()) + " bytes (keep [true, false])"});
}

}  // namespace
