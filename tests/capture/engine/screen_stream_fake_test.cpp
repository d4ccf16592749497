// Targets, filters, streams and thumbnails against the scriptable platform.
#include <gtest/gtest.h>

#include <QByteArray>
#include <QImage>
#include <chrono>
#include <nlohmann/json.hpp>

#include "capture/engine/commands.hpp"
#include "capture/engine/screen_stream.hpp"
#include "capture/stats.hpp"
#include "framework/testing/log_capture.hpp"
#include "platform/fake_screen_capture.hpp"

namespace sck = app_lib::capture::macos::sck;
namespace macos = app_lib::capture::macos;
namespace pf = app_lib::platform;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Defaults describe a window that passes the listing rules apart from its size and names: on
// screen and in layer 0. A test therefore spells out only the property it departs from. Sizes are
// doubles so that fractional point sizes can be tried.
pf::Window window(uint32_t id, std::string title, std::string app, double w, double h, bool on_screen = true,
                  int64_t layer = 0) {
  pf::Window win;
  win.window_id = id;
  win.title = std::move(title);
  win.owning_application = std::move(app);
  win.frame = {10, 10, w, h};
  win.is_on_screen = on_screen;
  win.window_layer = layer;
  return win;
}

class ScreenStreamFake : public ::testing::Test {
 protected:
  // Each test gets a fresh fake with one display and one window. Window 77 has a fractional size
  // on purpose, because FilterSizes uses it to tell at which step a size is rounded.
  void SetUp() override {
    fake = std::make_shared<pf::FakeScreenCapture>();
    fake->content.displays.push_back(pf::Display{1, 1512, 982, {0, 0, 1512, 982}});
    fake->content.windows.push_back(window(77, "Notes", "Editor", 1200.7, 800.2));
    sck::set_screen_capture(fake);
  }
  // Takes the fake out again so that it does not outlive its test as the installed platform.
  void TearDown() override { sck::set_screen_capture(nullptr); }

  // Lines come with their target and level in front, so expected strings begin with
  // "app_lib::capture::macos::sck warning".
  std::vector<std::string> logs() const { return log_capture.lines(/*with_target=*/true); }

  // Starts a video stream on display 1 with its own frame slot.
  sck::SckStream start_video(std::shared_ptr<sck::FrameSlot> slot) {
    // EXPECT is used here because the ASSERT macros return without a value and so do not compile
    // in a function that returns a stream.
    auto f = sck::build_filter("display:1");
    EXPECT_TRUE(f.ok());
    // The empty first argument is the place of the audio sender. Leaving it out makes this a video
    // stream that delivers into the slot. The last three values are width, height and frames per
    // second.
    auto s = sck::start({std::nullopt, f->filter, std::move(slot), 1920, 1080, 60});
    EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error());
    return std::move(s).value();
  }

  std::shared_ptr<pf::FakeScreenCapture> fake;
  framework::testing::ScopedLogCapture log_capture;
};

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Passing nullopt gives a sample without any attachments, which is not the same as an attachment
// without a status. The buffer gets a size but no pixels, since the tests look only at its
// identity and at when it is released.
pf::SampleBuffer frame_sample(std::optional<std::vector<pf::FrameInfo>> attachments) {
  pf::SampleBuffer s;
  s.attachments = std::move(attachments);
  auto pb = std::make_shared<pf::PixelBuffer>();
  pb->width = 2;
  pb->height = 2;
  s.image = pb;
  return s;
}

}  // namespace

// The number may carry one plus sign and leading zeros. A minus sign, a space, trailing
// characters, no digits at all or a value above 4294967295 make it a bad id. The prefix is matched
// with its case, and an unknown prefix gives a different message from a bad number.
TEST(ScreenStreamTargetId, Parsing) {
  struct Case {
    const char* id;
    // A set number means that the id must parse, and error is then unused. An empty number means
    // that parsing must fail with exactly the text in error.
    std::optional<uint32_t> number;
    const char* error;
  };
  const Case cases[] = {
      {"display:+7", 7, nullptr},
      {"display:007", 7, nullptr},
      {"display:4294967295", 4294967295u, nullptr},
      {"window:0", 0, nullptr},
      {"display:-7", {}, "bad display id display:-7"},
      {"display:", {}, "bad display id display:"},
      {"display:+", {}, "bad display id display:+"},
      {"display: 7", {}, "bad display id display: 7"},
      {"display:4294967296", {}, "bad display id display:4294967296"},
      {"display:7x", {}, "bad display id display:7x"},
      {"window:", {}, "bad window id window:"},
      {"window:++1", {}, "bad window id window:++1"},
      {"windows:1", {}, "unrecognised target id windows:1"},
      {"Display:1", {}, "unrecognised target id Display:1"},
      {"screen:1", {}, "unrecognised target id screen:1"},
      {"", {}, "unrecognised target id "},
  };
  for (const Case& c : cases) {
    auto r = sck::parse_target_id(c.id);
    if (c.number) {
      ASSERT_TRUE(r.ok()) << c.id;
      EXPECT_EQ(r->number, *c.number) << c.id;
    } else {
      ASSERT_FALSE(r.ok()) << c.id;
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

TEST_F(ScreenStreamFake, FilterSizes) {
  // Without the filter's own size: doubled points.
  fake->reports_content_size = false;
  auto d = sck::build_filter("display:1");
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->width, 3024u);
  EXPECT_EQ(d->height, 1964u);
  // Without a reported size the points are floored before they are doubled: 1200.7 becomes 1200
  // and then 2400. Doubling first would have given 2401.
  auto w = sck::build_filter("window:77");
  ASSERT_TRUE(w.ok());
  EXPECT_EQ(w->width, 2400u);
  EXPECT_EQ(w->height, 1600u);
  EXPECT_EQ(w->filter->kind, pf::ContentFilter::Kind::Window);

  // With it: content rectangle times scale, unless a side comes out below 2.
  fake->reports_content_size = true;
  fake->pixel_scale = 2.0f;
  // Half a point wide at scale 2 is one pixel, which is below the minimum of 2 and so leads to the
  // fallback. The display added next has no area at all.
  fake->content.windows.push_back(window(78, "Thin", "App", 0.5, 450));
  fake->content.displays.push_back(pf::Display{2, 0, 0, {}});
  // Here the scale comes before the rounding: 1200.7 * 2 = 2401.4 gives 2401, and 800.2 * 2 =
  // 1600.4 gives 1600. The same window is thus one pixel wider than in the fallback above.
  auto w2 = sck::build_filter("window:77");
  EXPECT_EQ(w2->width, 2401u);
  EXPECT_EQ(w2->height, 1600u);
  auto thin = sck::build_filter("window:78");
  EXPECT_EQ(thin->width, 2u);  // 1 x 900 falls back to 2 * floor(0.5) = 0, raised to 2
  EXPECT_EQ(thin->height, 900u);
  // Zero stays zero by either route, so both sides end at the minimum of 2.
  auto empty = sck::build_filter("display:2");
  EXPECT_EQ(empty->width, 2u);
  EXPECT_EQ(empty->height, 2u);
}

// The shareable content is requested before the id is examined. That order decides which error
// wins when both the platform and the id are at fault.
TEST_F(ScreenStreamFake, FilterErrors) {
  EXPECT_EQ(sck::build_filter("display:9").error(), "display 9 is gone");
  EXPECT_EQ(sck::build_filter("window:9").error(), "window 9 is gone (closed?)");
  EXPECT_EQ(sck::build_filter("screen:1").error(), "unrecognised target id screen:1");
  EXPECT_EQ(fake->content_requests.load(), 3);  // one request each, malformed id included

  // With the platform refusing, even the malformed "screen:1" reports the platform's text, passed
  // on unchanged, and not the unrecognised id.
  fake->content_reply = {pf::FakeReply::Fail, "The user declined TCCs for application, window, display capture"};
  EXPECT_EQ(sck::build_filter("screen:1").error(), "The user declined TCCs for application, window, display capture");
  // An answer with neither content nor error has its own message. A handler that is dropped
  // without being called is reported with the same text as a real timeout.
  fake->content_reply = {pf::FakeReply::Empty};
  EXPECT_EQ(sck::build_filter("display:1").error(), "shareable content unavailable");
  fake->content_reply = {pf::FakeReply::Drop};
  auto t0 = Clock::now();
  EXPECT_EQ(sck::build_filter("display:1").error(),
            "timed out enumerating shareable content (Screen Recording permission?)");
  EXPECT_LT(seconds_since(t0), 1.0);  // a released handler ends the wait at once
}

// The malformed id shows again that content comes first: it waits out the full ten seconds and
// never reaches the parser. The lower bound of 9.9 leaves a little room for timer inaccuracy.
TEST_F(ScreenStreamFake, ContentThatNeverComesTimesOutAfterTenSeconds) {
  fake->content_reply = {pf::FakeReply::Never};
  auto t0 = Clock::now();
  EXPECT_EQ(sck::build_filter("bogus").error(),
            "timed out enumerating shareable content (Screen Recording permission?)");
  double waited = seconds_since(t0);
  EXPECT_GE(waited, 9.9);
  EXPECT_LT(waited, 11.0);
}

TEST_F(ScreenStreamFake, LateContentIsReleasedByItsHandler) {
  // The answer comes 300 ms after the ten-second wait has ended, so its handler runs when nobody
  // is waiting for the result. It must still be able to run and must free the content it was
  // given.
  fake->content_reply = {pf::FakeReply::Late, "", 10300ms};
  EXPECT_EQ(sck::build_filter("display:1").error(),
            "timed out enumerating shareable content (Screen Recording permission?)");
  EXPECT_FALSE(fake->last_content.expired());  // still on its way
  fake->join_late();                           // the answer arrives after the wait gave up and is released
  EXPECT_TRUE(fake->last_content.expired());
  // Back to normal answers: a late reply to an earlier request must not disturb the next one.
  fake->content_reply = {};
  EXPECT_TRUE(sck::build_filter("display:1").ok());
}

// A window is listed if it is at least 200 x 120 points, on screen, in layer 0, has an owning
// application and a title that is not empty. Only windows 1 and 4 meet all of this. Window 1 has
// exactly the minimum size, while 2 and 9 miss it by a fraction of a point on one side.
TEST_F(ScreenStreamFake, EnumerationRules) {
  auto& wins = fake->content.windows;
  wins.clear();
  wins.push_back(window(1, "Exactly", "App", 200, 120));
  wins.push_back(window(2, "Narrow", "App", 199.9, 500));
  wins.push_back(window(3, "", "App", 800, 600));
  wins.push_back(window(4, "Untitled app", "", 800, 600));
  wins.push_back(window(5, "Hidden", "App", 800, 600, false));
  wins.push_back(window(6, "Panel", "App", 800, 600, true, 20));
  // The helper takes plain strings, so a missing application or title has to be made by resetting
  // the field afterwards. For the application the difference counts: window 4 with an empty name
  // is listed under its title alone, while window 7 without an application is left out. A title
  // that is empty (3) or missing (8) excludes the window either way.
  pf::Window orphan = window(7, "No app", "", 800, 600);
  orphan.owning_application.reset();
  wins.push_back(orphan);
  pf::Window untitled = window(8, "", "App", 800, 600);
  untitled.title.reset();
  wins.push_back(untitled);
  wins.push_back(window(9, "Short", "App", 300, 119.99));

  // The result is compared as text, so the order of the keys, displays before windows, and the
  // unescaped multiplication sign and dash are all part of what is checked.
  std::string json = macos::list_capture_targets();
  EXPECT_EQ(json,
            "[{\"id\":\"display:1\",\"name\":\"Display 1 (1512\u00d7982)\",\"kind\":\"Monitor\"},"
            "{\"id\":\"window:1\",\"name\":\"App \u2014 Exactly\",\"kind\":\"Window\"},"
            "{\"id\":\"window:4\",\"name\":\"Untitled app\",\"kind\":\"Window\"}]");
}

TEST_F(ScreenStreamFake, ListingEscapesTitlesAndSurvivesBadBytes) {
  // The title needs JSON escaping for its quotes, backslash and newline. The application name ends
  // in a byte that is not valid UTF-8.
  fake->content.windows = {window(5, "say \"hi\"\\\n", "A\xff", 800, 600)};
  auto list = nlohmann::json::parse(macos::list_capture_targets());
  ASSERT_EQ(list.size(), 2u);
  // Entry 0 is the fixture's display. The bad byte comes back as EF BF BD, the UTF-8 form of the
  // replacement character U+FFFD, and the title survives the round trip unchanged.
  EXPECT_EQ(list[1]["name"], "A\xef\xbf\xbd \u2014 say \"hi\"\\\n");
}

// The caller gets a valid empty array and no error, so the reason for the failure appears only in
// the log.
TEST_F(ScreenStreamFake, ListingAnswersEmptyWhenContentFails) {
  fake->content_reply = {pf::FakeReply::Fail, "no permission"};
  EXPECT_EQ(macos::list_capture_targets(), "[]");
  auto lines = logs();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "app_lib::capture::macos::sck warning [SCK] enumerate failed: no permission");
}

// Whether a sender is passed decides between the two kinds of stream. The first call has none and
// gets a video configuration, the second hands over a sender and gets an audio one.
TEST_F(ScreenStreamFake, StreamConfigurations) {
  auto f = sck::build_filter("display:1");
  auto video = sck::start({std::nullopt, f->filter, nullptr, 1280, 720, 30});
  ASSERT_TRUE(video.ok());
  auto [tx, rx] = sck::SampleChannel::make();
  // An audio stream is asked for a 2 x 2 picture at one frame per second, which keeps the video
  // side as small as possible.
  auto audio = sck::start({std::move(tx), f->filter, nullptr, 2, 2, 1});
  ASSERT_TRUE(audio.ok());
  // The fake lists streams in the order they were started, so index 0 is the video stream and
  // index 1 the audio stream.
  auto streams = fake->streams();
  ASSERT_EQ(streams.size(), 2u);
  const auto& v = streams[0]->configuration();
  EXPECT_EQ(v.width, 1280u);
  EXPECT_EQ(v.height, 720u);
  // The interval is a fraction of a second, value over timescale: 1/30 s for 30 frames per second.
  EXPECT_EQ(v.min_frame_interval_value, 1);
  EXPECT_EQ(v.min_frame_interval_timescale, 30);
  EXPECT_TRUE(v.shows_cursor);
  EXPECT_EQ(v.queue_depth, 6u);
  EXPECT_EQ(v.color_space, "sRGB");
  EXPECT_EQ(v.pixel_format, pf::kPixelFormat420v);
  EXPECT_FALSE(v.captures_audio);
  const auto& a = streams[1]->configuration();
  EXPECT_TRUE(a.captures_audio);
  EXPECT_EQ(a.sample_rate, 48000u);
  EXPECT_EQ(a.channel_count, 2u);
  EXPECT_EQ(a.width, 2u);
  EXPECT_EQ(a.min_frame_interval_timescale, 1);
  EXPECT_EQ(video->queue->label(), "app.tolva.sck.samples");
  EXPECT_TRUE(streams[0]->started && streams[1]->started);
}

TEST_F(ScreenStreamFake, StartFailures) {
  auto f = sck::build_filter("display:1");
  struct Case {
    pf::FakeBehaviour start;
    std::optional<std::string> add_error;
    std::string text;
  };
  // A dropped completion handler is reported here as a closed channel, which keeps it apart from a
  // timeout. In the last case the start reply is left at its default, as the output is refused
  // before a start could matter.
  const Case cases[] = {
      {{pf::FakeReply::Fail, "Failed due to an invalid parameter"},
       {},
       "startCapture: Failed due to an invalid parameter"},
      {{pf::FakeReply::Drop}, {}, "startCapture channel: channel is empty and sending half is closed"},
      {{}, std::string("The stream output was refused"), "addStreamOutput: The stream output was refused"},
  };
  for (const Case& c : cases) {
    // Both replies are set in every round, so that a setting from one case does not carry over
    // into the next.
    fake->start_reply = c.start;
    fake->add_output_error = c.add_error;
    auto slot = std::make_shared<sck::FrameSlot>();
    // The slot is moved into the call, so after it the weak pointer can only be kept alive by
    // something inside the stream or the platform.
    std::weak_ptr<sck::FrameSlot> weak = slot;
    auto r = sck::start({std::nullopt, f->filter, std::move(slot), 64, 64, 60});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.text);
    // A refused output leaves nothing holding the slot.
    if (c.add_error) {
      EXPECT_TRUE(weak.expired());
    }
  }
}

// A start that gets no answer waits as long as the content request does, but its message differs
// from the one for a dropped handler.
TEST_F(ScreenStreamFake, StartThatNeverCompletesTimesOutAfterTenSeconds) {
  auto f = sck::build_filter("display:1");
  fake->start_reply = {pf::FakeReply::Never};
  auto t0 = Clock::now();
  auto r = sck::start({std::nullopt, f->filter, nullptr, 64, 64, 60});
  EXPECT_EQ(r.error(), "startCapture timed out");
  EXPECT_GE(seconds_since(t0), 9.9);
}

TEST_F(ScreenStreamFake, UpdateAndStopWaits) {
  auto stream = start_video(std::make_shared<sck::FrameSlot>());
  auto other = sck::build_filter("window:77");

  // An empty optional means success. The running stream is changed in place, as the next check
  // shows by finding the new filter on the same fake stream.
  EXPECT_EQ(sck::update_filter(stream, other->filter), std::nullopt);
  EXPECT_EQ(fake->streams()[0]->filter(), other->filter);

  fake->update_reply = {pf::FakeReply::Fail, "The window is not available"};
  EXPECT_EQ(sck::update_filter(stream, other->filter), "The window is not available");
  // Unlike a start, an update reports a dropped handler and a real timeout with the same words.
  // Only the time spent tells them apart.
  fake->update_reply = {pf::FakeReply::Drop};
  EXPECT_EQ(sck::update_filter(stream, other->filter), "updateContentFilter timed out");

  // An update waits five seconds for its answer, half as long as a start.
  fake->update_reply = {pf::FakeReply::Never};
  auto t0 = Clock::now();
  EXPECT_EQ(sck::update_filter(stream, other->filter), "updateContentFilter timed out");
  double waited = seconds_since(t0);
  EXPECT_GE(waited, 4.9);
  EXPECT_LT(waited, 6.0);

  // A stop gives up after three seconds and has no result through which it could report that.
  fake->stop_reply = {pf::FakeReply::Never};
  // The fake's stream is fetched before the handle is moved into the stop, so that the request can
  // still be checked afterwards.
  auto fake_stream = fake->streams()[0];
  // The count is taken right before the stop, so lines logged earlier in the test do not matter.
  size_t lines_before = logs().size();
  t0 = Clock::now();
  sck::stop(std::move(stream));
  waited = seconds_since(t0);
  EXPECT_GE(waited, 2.9);
  EXPECT_LT(waited, 4.0);
  EXPECT_TRUE(fake_stream->stop_requested);
  EXPECT_EQ(logs().size(), lines_before);  // a stop logs nothing
}

TEST_F(ScreenStreamFake, ScreenSamplesKeepTheNewestCompleteFrame) {
  auto slot = std::make_shared<sck::FrameSlot>();
  auto stream = start_video(slot);
  auto fs = fake->streams()[0];
  // The counter is global to the process and keeps its value between tests, so the checks below
  // compare against this starting value.
  uint64_t counted = app_lib::capture::stats::NATIVE_STATS.wgc_frames.load();

  // Incomplete frames (any non-zero status) are dropped and not counted.
  for (int64_t status : {1, 2, 3, -1})
    fs->deliver(frame_sample(std::vector<pf::FrameInfo>{{status}}), pf::OutputType::Screen);
  // No image: dropped.
  pf::SampleBuffer no_image;
  fs->deliver(no_image, pf::OutputType::Screen);
  // Samples are handled on a queue. Without this wait the slot could be looked at before they were
  // processed, and the check for an empty slot would prove nothing.
  fs->wait_delivered(pf::OutputType::Screen);
  EXPECT_FALSE(sck::take_frame(*slot).has_value());
  EXPECT_EQ(app_lib::capture::stats::NATIVE_STATS.wgc_frames.load(), counted);

  // Two complete frames before a take: the slot holds the second, the first is released.
  auto first = frame_sample(std::nullopt);  // no attachments: complete
  // An attachment that carries no status also counts as a complete frame.
  auto second = frame_sample(std::vector<pf::FrameInfo>{{std::nullopt}});
  // The sample itself is moved into the delivery, so this pointer expires once the slot has let go
  // of the first frame. The strong pointer to the second image serves to compare identity.
  std::weak_ptr<const pf::PixelBuffer> first_weak = first.image;
  auto second_image = second.image;
  fs->deliver(std::move(first), pf::OutputType::Screen);
  fs->deliver(std::move(second), pf::OutputType::Screen);
  fs->wait_delivered(pf::OutputType::Screen);
  EXPECT_TRUE(first_weak.expired());
  auto taken = sck::take_frame(*slot);
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(taken->buffer, second_image);
  EXPECT_FALSE(sck::take_frame(*slot).has_value());
  // Both frames are counted, although the first was replaced before anyone took it.
  EXPECT_EQ(app_lib::capture::stats::NATIVE_STATS.wgc_frames.load(), counted + 2);

  // A marked slot keeps what it has and takes nothing new, but can be taken from.
  fs->deliver(frame_sample(std::nullopt), pf::OutputType::Screen);
  fs->wait_delivered(pf::OutputType::Screen);
  // An exception that leaves the callback of with() marks the slot. The frame delivered just
  // before is still inside.
  try {
    slot->with([](std::optional<sck::Frame>&, bool) { throw std::runtime_error("poisoned"); });
  } catch (const std::runtime_error&) {
  }
  auto held = frame_sample(std::nullopt);
  std::weak_ptr<const pf::PixelBuffer> held_weak = held.image;
  fs->deliver(std::move(held), pf::OutputType::Screen);
  fs->wait_delivered(pf::OutputType::Screen);
  // The new frame is released and does not replace the stored one. The take that follows therefore
  // returns the frame from before the marking.
  EXPECT_TRUE(held_weak.expired());
  EXPECT_TRUE(sck::take_frame(*slot).has_value());
}

TEST(ScreenStreamAudio, Interleaving) {
  // Every sample holds its own index plus a base, so a value shows which channel and position it
  // came from. Floats hold whole numbers of this size exactly, which permits comparison with
  // equality.
  auto ramp = [](size_t n, float base) {
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = base + static_cast<float>(i);
    return v;
  };
  // Two mono buffers of unequal length are cut to the shorter one: 1000 pairs make 2000 samples.
  // The last pair is index 999 of each channel, so 999 and 5000 + 999 = 5999.
  auto planar = sck::interleave({{1, ramp(1024, 0)}, {1, ramp(1000, 5000)}});
  ASSERT_TRUE(planar);
  ASSERT_EQ(planar->size(), 2000u);
  EXPECT_EQ((*planar)[0], 0.0f);
  EXPECT_EQ((*planar)[1], 5000.0f);
  EXPECT_EQ((*planar)[1998], 999.0f);
  EXPECT_EQ((*planar)[1999], 5999.0f);

  // A single buffer that already holds two interleaved channels is passed on as it is.
  auto stereo = ramp(1920, 0);
  EXPECT_EQ(sck::interleave({{2, stereo}}), stereo);

  // A single mono channel is doubled into both sides: 480 samples become 960, and sample 479 lands
  // at positions 958 and 959.
  auto mono = sck::interleave({{1, ramp(480, 0)}});
  ASSERT_EQ(mono->size(), 960u);
  EXPECT_EQ((*mono)[958], 479.0f);
  EXPECT_EQ((*mono)[959], 479.0f);

  // More than two separate buffers have no stereo reading here and give an empty result.
  EXPECT_FALSE(sck::interleave({{1, ramp(4, 0)}, {1, ramp(4, 0)}, {1, ramp(4, 0)}}));
}

TEST_F(ScreenStreamFake, AudioSamplesReachTheChannelUntilTheStreamGoes) {
  auto f = sck::build_filter("display:1");
  auto [tx, rx] = sck::SampleChannel::make();
  auto stream = sck::start({std::move(tx), f->filter, nullptr, 2, 2, 1});
  ASSERT_TRUE(stream.ok());
  auto fs = fake->streams()[0];

  pf::SampleBuffer stereo;
  stereo.audio_buffers = {{2, std::vector<float>(1920, 0.25f)}};
  pf::SampleBuffer unreadable = stereo;
  // The samples are the same as in the readable buffer, so only the non-zero status can cause this
  // one to be left out.
  unreadable.audio_status = -12737;
  pf::SampleBuffer empty;
  empty.audio_buffers = {{2, {}}};
  fs->deliver(unreadable, pf::OutputType::Audio);
  fs->deliver(frame_sample(std::nullopt), pf::OutputType::Screen);  // no screen output on an audio stream
  fs->deliver(stereo, pf::OutputType::Audio);
  fs->deliver(empty, pf::OutputType::Audio);

  // The order of arrival shows what was skipped. Had the unreadable buffer been sent too, the
  // second receive would return another 1920 samples and not the empty vector. The final timeout
  // confirms that the screen sample added nothing.
  auto got = rx.recv_until(Clock::now() + 1s);
  ASSERT_EQ(got.status, macos::RecvStatus::Value);
  EXPECT_EQ(got.value->size(), 1920u);
  got = rx.recv_until(Clock::now() + 1s);
  ASSERT_EQ(got.status, macos::RecvStatus::Value);
  EXPECT_TRUE(got.value->empty());  // an empty vector is sent too
  EXPECT_EQ(rx.recv_until(Clock::now() + 50ms).status, macos::RecvStatus::Timeout);

  // The receiver sees a disconnect only when the sender is destroyed, and the sender lives as long
  // as the stream. The local pointer, the stream handle, the test's fake and the installed
  // platform must therefore all be released first.
  fs.reset();
  sck::stop(std::move(stream).value());
  fake.reset();  // the fake's record of the stream goes as well
  sck::set_screen_capture(nullptr);
  EXPECT_EQ(rx.recv_until(Clock::now() + 1s).status, macos::RecvStatus::Disconnected);
}

TEST_F(ScreenStreamFake, StopNoticeIsKeptAndLogged) {
  auto stream = start_video(std::make_shared<sck::FrameSlot>());
  EXPECT_EQ(sck::stream_error(stream), std::nullopt);
  fake->streams()[0]->stop_by_system("The display was disconnected");
  // Asked twice on purpose: reading the error does not clear it.
  EXPECT_EQ(sck::stream_error(stream), "The display was disconnected");
  EXPECT_EQ(sck::stream_error(stream), "The display was disconnected");
  EXPECT_EQ(logs().back(),
            "app_lib::capture::macos::sck warning [SCK] stream stopped by the OS: The display was disconnected");
  // Once the error slot is marked it reads as no error, even though the text was stored before.
  // The frame slot behaves differently and can still be emptied after being marked.
  try {
    stream.error_slot->with([](std::optional<std::string>&, bool) { throw std::runtime_error("poisoned"); });
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(sck::stream_error(stream), std::nullopt);
}

// Expected results stay within 480 x 300. For example, 3024 x 1964 is limited by its height:
// scaled by 300 / 1964 it is about 461.9 x 300, and the multiples of 16 below that are 448 x 288.
// 1920 x 1200 has the shape of the box and fills it. 400 x 250 is small enough to keep its size,
// and 481 x 10 ends at a height of 16 and not at zero.
TEST(ScreenStreamThumbnail, Fitting) {
  struct Case {
    uint32_t w, h, fw, fh;
  };
  for (const Case& c :
       {Case{3024, 1964, 448, 288}, Case{1920, 1200, 480, 300}, Case{2560, 1600, 480, 300}, Case{3840, 2160, 480, 256},
        Case{601, 301, 480, 240}, Case{480, 301, 464, 288}, Case{481, 10, 480, 16}, Case{400, 250, 400, 250},
        Case{301, 201, 300, 200}, Case{2, 2, 2, 2}, Case{1920, 1080, 480, 256}}) {
    auto s = sck::fit_thumbnail(c.w, c.h);
    EXPECT_EQ(s.width, c.fw) << c.w << "x" << c.h;
    EXPECT_EQ(s.height, c.fh) << c.w << "x" << c.h;
  }
}

TEST_F(ScreenStreamFake, ThumbnailIsAPngDataUrlOfTheFittedSize) {
  auto url = macos::get_capture_thumbnail("display:1");
  ASSERT_TRUE(url.ok()) << url.error();
  const std::string prefix = "data:image/png;base64,";
  // Searching backwards from position 0 can only match at the very start, so this is a test for
  // the prefix.
  ASSERT_EQ(url->rfind(prefix, 0), 0u);
  std::string b64 = url->substr(prefix.size());
  // Base64 with its padding has a length divisible by four.
  EXPECT_EQ(b64.size() % 4, 0u);
  QImage png;
  ASSERT_TRUE(png.loadFromData(QByteArray::fromBase64(QByteArray::fromStdString(b64)), "PNG"));
  // 1512 x 982 has the same proportions as 3024 x 1964 and so comes out at the same fitted size.
  EXPECT_EQ(png.width(), 448);  // display 1512 x 982 at scale 1
  EXPECT_EQ(png.height(), 288);
  ASSERT_TRUE(fake->last_screenshot_configuration);
  // Thumbnails leave the cursor out, whereas video streams show it.
  EXPECT_FALSE(fake->last_screenshot_configuration->shows_cursor);
}

TEST_F(ScreenStreamFake, ThumbnailFailures) {
  // Errors from looking up the target and from the platform reach the caller unchanged. An empty
  // answer has its own message, and a dropped handler reads as a timeout.
  EXPECT_EQ(macos::get_capture_thumbnail("nope").error(), "unrecognised target id nope");
  EXPECT_EQ(macos::get_capture_thumbnail("window:5").error(), "window 5 is gone (closed?)");
  fake->screenshot_reply = {pf::FakeReply::Fail, "The operation could not be completed"};
  EXPECT_EQ(macos::get_capture_thumbnail("display:1").error(), "The operation could not be completed");
  fake->screenshot_reply = {pf::FakeReply::Empty};
  EXPECT_EQ(macos::get_capture_thumbnail("display:1").error(), "screenshot returned nothing");
  fake->screenshot_reply = {pf::FakeReply::Drop};
  EXPECT_EQ(macos::get_capture_thumbnail("display:1").error(), "thumbnail capture timed out");

  // Support for screenshots is checked first, so an unsupported system answers without requesting
  // any content. The unchanged request count proves it.
  fake->screenshots = false;
  int before = fake->content_requests.load();
  EXPECT_EQ(macos::get_capture_thumbnail("display:1").error(), "thumbnails need macOS 14");
  EXPECT_EQ(fake->content_requests.load(), before);
}

TEST_F(ScreenStreamFake, ThumbnailThatNeverComesTimesOutAndALateOneIsHarmless) {
  // The image arrives half a second after the five-second wait ends. The upper bound below shows
  // that the call returned before then.
  fake->screenshot_reply = {pf::FakeReply::Late, "", 5500ms};
  auto t0 = Clock::now();
  EXPECT_EQ(macos::get_capture_thumbnail("display:1").error(), "thumbnail capture timed out");
  double waited = seconds_since(t0);
  EXPECT_GE(waited, 4.9);
  EXPECT_LT(waited, 5.5);
  // The image is still held for the late answer. Once that has been delivered, its handler must
  // have released it, and a later thumbnail must work as usual.
  EXPECT_FALSE(fake->last_image.expired());
  fake->join_late();
  EXPECT_TRUE(fake->last_image.expired());
  fake->screenshot_reply = {};
  EXPECT_TRUE(macos::get_capture_thumbnail("display:1").ok());
}
