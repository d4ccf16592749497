// Targets, screen streams, thumbnails and system audio on a real X server
// (Xvfb with openbox) and a real PulseAudio daemon with a null sink.
#include <gtest/gtest.h>
#include <xcb/xcb.h>
#include <xcb/xcb_icccm.h>

#include <QByteArray>
#include <QImage>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <thread>

#include "capture/engine/commands.hpp"
#include "capture/engine/screen_stream.hpp"

namespace sck = app_lib::capture::macos::sck;
namespace macos = app_lib::capture::macos;
namespace pf = app_lib::platform;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

struct Rgb {
  int r, g, b;
};
constexpr Rgb kRed{255, 0, 0}, kBlue{0, 0, 255}, kGreen{0, 200, 0};

// BT.601 video-range Y'CbCr of a colour.
std::array<int, 3> yuv(Rgb c) {
  // Integer arithmetic with rounding by 128 before the shift. Red (255, 0, 0) gives Y = (16958 >>
  // 8) + 16 = 82, U = (-9562 >> 8) + 128 = 90 and V = (28688 >> 8) + 128 = 240.
  return {((66 * c.r + 129 * c.g + 25 * c.b + 128) >> 8) + 16, ((-38 * c.r - 74 * c.g + 112 * c.b + 128) >> 8) + 128,
          ((112 * c.r - 94 * c.g - 18 * c.b + 128) >> 8) + 128};
}

// Brightness has one byte per pixel, while each pair of U and V bytes serves a block of 2 x 2
// pixels. For x = 101, y = 51 the pair is in chroma row 25 at bytes 100 and 101. A difference of
// up to 3 per component allows for rounding in the conversion, and sampling away from edges avoids
// mixed blocks.
bool near(const pf::PixelBuffer& pb, int x, int y, Rgb c) {
  auto want = yuv(c);
  int Y = pb.y[y * pb.y_stride + x];
  int U = pb.uv[(y / 2) * pb.uv_stride + (x / 2) * 2];
  int V = pb.uv[(y / 2) * pb.uv_stride + (x / 2) * 2 + 1];
  return std::abs(Y - want[0]) <= 3 && std::abs(U - want[1]) <= 3 && std::abs(V - want[2]) <= 3;
}

class X11 {
 public:
  X11() {
    // A null name makes xcb take the display from the DISPLAY environment variable. This
    // connection belongs to the test and draws what the capture code is meant to see.
    c_ = xcb_connect(nullptr, nullptr);
    screen_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    // Keep the pointer in a corner, away from what the tests look at.
    xcb_warp_pointer(c_, XCB_NONE, screen_->root, 0, 0, 0, 0, 1919, 1079);
    // xcb only queues requests, so the round trip is needed for the pointer to have moved before a
    // test goes on.
    sync();
  }
  ~X11() { xcb_disconnect(c_); }
  xcb_connection_t* c() { return c_; }
  xcb_window_t root() { return screen_->root; }
  // The server handles the requests of one connection in order. A reply to this harmless query
  // therefore means that everything sent earlier has been processed. The reply is allocated by xcb
  // and must be freed by the caller.
  void sync() { free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)); }
  xcb_atom_t atom(const char* name) {
    // The 0 asks the server to create the atom if it does not exist yet, so a missing name does
    // not yield an empty atom.
    auto* r = xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, strlen(name), name), nullptr);
    xcb_atom_t a = r->atom;
    free(r);
    return a;
  }

 private:
  xcb_connection_t* c_;
  xcb_screen_t* screen_;
};

// Packs the colour as 0xRRGGBB, which fits the usual 24-bit visual. kGreen becomes 0x00C800.
uint32_t pixel(Rgb c) { return (uint32_t(c.r) << 16) | (uint32_t(c.g) << 8) | uint32_t(c.b); }

// A top-level window filled with one colour.
class TestWindow {
 public:
  TestWindow(X11& x, int w, int h, Rgb colour, const std::string& title) : x_(x) {
    id_ = xcb_generate_id(x.c());
    uint32_t values[] = {pixel(colour)};
    // The window manager decides where the window goes, so the position 0, 0 is only a request.
    // The background pixel makes the server paint the colour without any drawing by the test.
    xcb_create_window(x.c(), XCB_COPY_FROM_PARENT, id_, x.root(), 0, 0, w, h, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      XCB_COPY_FROM_PARENT, XCB_CW_BACK_PIXEL, values);
    xcb_change_property(x.c(), XCB_PROP_MODE_REPLACE, id_, x.atom("_NET_WM_NAME"), x.atom("UTF8_STRING"), 8,
                        title.size(), title.data());
    xcb_icccm_set_wm_name(x.c(), id_, XCB_ATOM_STRING, 8, title.size(), title.data());
    // WM_CLASS holds two strings, each ending in a null byte: the instance and then the class.
    // Keeping this an array lets sizeof count the null in the middle as well as the last one. The
    // listing shows the second string as the application name.
    const char cls[] = "tolvatest\0TolvaTest";
    xcb_icccm_set_wm_class(x.c(), id_, sizeof cls, cls);
    // Name and class are set before mapping, so they are already in place when the window first
    // appears.
    xcb_map_window(x.c(), id_);
    x.sync();
  }
  ~TestWindow() { destroy(); }
  uint32_t id() const { return id_; }
  void destroy() {
    // The cleared id lets a test close the window early without the destructor destroying it a
    // second time.
    if (!id_) return;
    xcb_destroy_window(x_.c(), id_);
    x_.sync();
    id_ = 0;
  }
  void move(int px, int py) {
    uint32_t v[] = {uint32_t(px), uint32_t(py)};
    // With a window manager running, the request is passed to it. The round trip then shows only
    // that the server has seen the request, not that the window has moved, which is why callers
    // pause after moving.
    xcb_configure_window(x_.c(), id_, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, v);
    x_.sync();
  }
  void fill(Rgb colour) {
    uint32_t v[] = {pixel(colour)};
    // Changing the background does not repaint what is on screen. Clearing the area does, and a
    // width and height of 0 stand for everything up to the right and bottom edges.
    xcb_change_window_attributes(x_.c(), id_, XCB_CW_BACK_PIXEL, v);
    xcb_clear_area(x_.c(), 0, id_, 0, 0, 0, 0);
    x_.sync();
  }
  // Centre of the window in root coordinates.
  std::pair<int, int> centre() {
    // The window manager may have put the window inside a frame, which makes its own position
    // relative to that frame. Only its size is used from here, and the origin is translated to the
    // root window.
    auto* g = xcb_get_geometry_reply(x_.c(), xcb_get_geometry(x_.c(), id_), nullptr);
    auto* t = xcb_translate_coordinates_reply(x_.c(), xcb_translate_coordinates(x_.c(), id_, x_.root(), 0, 0), nullptr);
    std::pair<int, int> out{t->dst_x + g->width / 2, t->dst_y + g->height / 2};
    free(g);
    free(t);
    return out;
  }

 private:
  X11& x_;
  xcb_window_t id_ = 0;
};

// Polls every 20 ms until the condition holds or the limit has passed. The condition may run many
// times, which matters when it takes a frame out of a slot.
template <class F>
bool eventually(F f, std::chrono::milliseconds limit = 5000ms) {
  auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(20ms);
  }
  // One last try covers a change that came during the final sleep.
  return f();
}

// Used to wait until a new window has been mapped and passes the listing rules.
bool listed(const std::string& id) {
  for (const auto& t : sck::enumerate_targets()) {
    if (t.id == id) return true;
  }
  return false;
}

std::string window_id(const TestWindow& w) { return "window:" + std::to_string(w.id()); }

std::string first_display() {
  for (const auto& t : sck::enumerate_targets()) {
    if (t.id.rfind("display:", 0) == 0) return t.id;
  }
  // Without a display the id is empty, and building a filter from it then fails.
  return {};
}

class ScreenStreamX11 : public ::testing::Test {
 protected:
  // With no replacement installed, the calls go to the real platform.
  void SetUp() override { sck::set_screen_capture(nullptr); }
  // Each test has its own connection. Test windows keep a reference to it, and as locals of the
  // test body they are destroyed before this member is.
  X11 x;
};

QImage decode_thumbnail(const std::string& url) {
  const std::string prefix = "data:image/png;base64,";
  EXPECT_EQ(url.rfind(prefix, 0), 0u);
  QImage img;
  // Data that cannot be decoded leaves an image of width and height 0, so the size checks of the
  // callers fail.
  img.loadFromData(QByteArray::fromBase64(QByteArray::fromStdString(url.substr(prefix.size()))), "PNG");
  return img;
}

}  // namespace

TEST_F(ScreenStreamX11, TargetsListDisplaysAndWindowsWithSizes) {
  TestWindow big(x, 640, 400, kRed, "Red window");
  TestWindow tiny(x, 100, 100, kBlue, "Tiny window");
  ASSERT_TRUE(eventually([&] { return listed(window_id(big)); }));

  auto list = nlohmann::json::parse(macos::list_capture_targets());
  ASSERT_GE(list.size(), 2u);
  EXPECT_EQ(list[0]["kind"], "Monitor");
  std::string display = list[0]["id"];
  // Cutting off the 8 characters of "display:" leaves the number, which depends on the server and
  // is therefore not written out here.
  EXPECT_EQ(list[0]["name"], "Display " + display.substr(8) + " (1920\u00d71080)");
  bool found_big = false;
  for (const auto& t : list) {
    EXPECT_NE(t["id"], window_id(tiny));  // too small to offer
    if (t["id"] == window_id(big)) {
      found_big = true;
      EXPECT_EQ(t["name"], "TolvaTest \u2014 Red window");
      EXPECT_EQ(t["kind"], "Window");
    }
  }
  EXPECT_TRUE(found_big);

  auto d = sck::build_filter(display);
  ASSERT_TRUE(d.ok()) << d.error();
  EXPECT_EQ(d->width, 1920u);
  EXPECT_EQ(d->height, 1080u);
  auto w = sck::build_filter(window_id(big));
  ASSERT_TRUE(w.ok()) << w.error();
  // The filter covers the window's own 640 x 400 area, without the decorations added by the window
  // manager.
  EXPECT_EQ(w->width, 640u);
  EXPECT_EQ(w->height, 400u);

  // The id has to be saved now, because destroying the window resets it to 0. The number starts
  // after the 7 characters of "window:".
  const std::string closed = window_id(big);
  const std::string number = closed.substr(7);
  big.destroy();
  EXPECT_TRUE(eventually([&] { return !sck::build_filter(closed).ok(); }));
  EXPECT_EQ(sck::build_filter(closed).error(), "window " + number + " is gone (closed?)");
}

TEST_F(ScreenStreamX11, DisplayStreamShowsTheDrawnPixelsFollowsARetargetAndStops) {
  TestWindow a(x, 640, 400, kRed, "Window A");
  TestWindow b(x, 480, 320, kBlue, "Window B");
  ASSERT_TRUE(eventually([&] { return listed(window_id(a)) && listed(window_id(b)); }));
  // The two windows are moved apart so that neither covers the centre of the other. The pause
  // gives the window manager time to carry out the moves before the centres are read.
  a.move(100, 100);
  b.move(1000, 500);
  std::this_thread::sleep_for(200ms);

  auto display = sck::build_filter(first_display());
  ASSERT_TRUE(display.ok()) << display.error();
  auto slot = std::make_shared<sck::FrameSlot>();
  auto started = sck::start({std::nullopt, display->filter, slot, display->width, display->height, 30});
  ASSERT_TRUE(started.ok()) << started.error();
  sck::SckStream stream = std::move(started).value();

  // Each try takes the newest frame out of the slot and checks it. Frames drawn before the change
  // under test fail the check and are discarded, so the wait ends at the first one that shows the
  // change.
  auto frame_where = [&](auto check) {
    return eventually([&] {
      auto f = sck::take_frame(*slot);
      return f && check(*f->buffer);
    });
  };
  auto [ax, ay] = a.centre();
  auto [bx, by] = b.centre();
  EXPECT_TRUE(frame_where([&](const pf::PixelBuffer& pb) {
    return pb.width == 1920 && pb.height == 1080 && near(pb, ax, ay, kRed) && near(pb, bx, by, kBlue);
  }));

  a.fill(kGreen);
  EXPECT_TRUE(frame_where([&](const pf::PixelBuffer& pb) { return near(pb, ax, ay, kGreen); }));

  // Retarget to window B alone: the whole picture is B, at the stream's size.
  auto only_b = sck::build_filter(window_id(b));
  ASSERT_TRUE(only_b.ok());
  EXPECT_EQ(sck::update_filter(stream, only_b->filter), std::nullopt);
  // Window B is 480 x 320, but the picture keeps the width of 1920 chosen at the start. Points
  // near two opposite corners and in the middle are all blue, so the window fills the picture
  // without bars.
  EXPECT_TRUE(frame_where([&](const pf::PixelBuffer& pb) {
    return pb.width == 1920 && near(pb, 10, 10, kBlue) && near(pb, 960, 540, kBlue) && near(pb, 1900, 1060, kBlue);
  }));
  EXPECT_EQ(sck::stream_error(stream), std::nullopt);

  auto t0 = Clock::now();
  sck::stop(std::move(stream));
  EXPECT_LT(Clock::now() - t0, 1s);
  // A frame already under way may still land after the stop. It is given 100 ms and taken out. At
  // 30 frames per second the next 300 ms would bring about nine more if the stream were still
  // running.
  std::this_thread::sleep_for(100ms);
  sck::take_frame(*slot);
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(sck::take_frame(*slot).has_value());
}

TEST_F(ScreenStreamX11, WindowStreamEndsWhenTheWindowCloses) {
  TestWindow w(x, 400, 300, kRed, "Closing window");
  ASSERT_TRUE(eventually([&] { return listed(window_id(w)); }));
  auto f = sck::build_filter(window_id(w));
  ASSERT_TRUE(f.ok());
  auto slot = std::make_shared<sck::FrameSlot>();
  auto stream = sck::start({std::nullopt, f->filter, slot, f->width, f->height, 30});
  ASSERT_TRUE(stream.ok()) << stream.error();
  EXPECT_TRUE(eventually([&] {
    auto frame = sck::take_frame(*slot);
    return frame && frame->buffer->width == 400 && near(*frame->buffer, 200, 150, kRed);
  }));
  w.destroy();
  // Closing the window reaches the owner of the stream only through the error text, so it has to
  // be polled. The ended stream is still passed to stop afterwards.
  EXPECT_TRUE(eventually([&] { return sck::stream_error(stream.value()).has_value(); }));
  EXPECT_EQ(sck::stream_error(stream.value()), "The captured window is no longer available");
  sck::stop(std::move(stream).value());
}

TEST_F(ScreenStreamX11, ThumbnailsArePngsOfTheFittedSize) {
  TestWindow w(x, 400, 250, kBlue, "Thumbnail window");
  ASSERT_TRUE(eventually([&] { return listed(window_id(w)); }));
  std::this_thread::sleep_for(200ms);

  auto shot = macos::get_capture_thumbnail(first_display());
  ASSERT_TRUE(shot.ok()) << shot.error();
  QImage display = decode_thumbnail(shot.value());
  // 1920 x 1080 fits as 480 x 256, as in the table of the fitting test. The 400 x 250 window below
  // keeps its own size.
  EXPECT_EQ(display.width(), 480);
  EXPECT_EQ(display.height(), 256);

  auto win = macos::get_capture_thumbnail(window_id(w));
  ASSERT_TRUE(win.ok()) << win.error();
  QImage img = decode_thumbnail(win.value());
  ASSERT_EQ(img.width(), 400);
  ASSERT_EQ(img.height(), 250);
  QColor centre = img.pixelColor(200, 125);
  // The thumbnail holds RGB in a lossless format, so the colour is compared exactly and not within
  // the tolerance used for video frames.
  EXPECT_EQ(centre.red(), 0);
  EXPECT_EQ(centre.green(), 0);
  EXPECT_EQ(centre.blue(), 255);

  EXPECT_EQ(macos::get_capture_thumbnail("window:1").error(), "window 1 is gone (closed?)");
}

TEST_F(ScreenStreamX11, ToneIntoTheSinkArrivesAsSamples) {
  // A display filter is needed even though only sound is of interest here.
  auto display = sck::build_filter(first_display());
  ASSERT_TRUE(display.ok());
  auto [tx, rx] = sck::SampleChannel::make();
  auto stream = sck::start({std::move(tx), display->filter, nullptr, 2, 2, 1});
  ASSERT_TRUE(stream.ok()) << stream.error();

  // 2 s of a 1 kHz tone at amplitude 0.5, both channels, into the null sink.
  std::thread player([] {
    FILE* pacat = popen("pacat --playback --device=tsink --format=float32le --rate=48000 --channels=2 --raw", "w");
    ASSERT_NE(pacat, nullptr);
    // Two seconds of 48000 pairs make 192000 floats. Each pair holds the same value twice, which
    // the comparison of the channels relies on later.
    std::vector<float> tone(2 * 48000 * 2);
    for (size_t i = 0; i < tone.size() / 2; ++i) {
      tone[2 * i] = tone[2 * i + 1] = 0.5f * static_cast<float>(std::sin(2 * M_PI * 1000.0 * i / 48000.0));
    }
    fwrite(tone.data(), sizeof(float), tone.size(), pacat);
    // Returns only when pacat has exited, so joining the thread also waits for the end of
    // playback.
    pclose(pacat);
  });

  // Collect until a full second of loud samples has arrived.
  std::vector<float> loud;
  auto end = Clock::now() + 8s;
  // The goal is 48000 pairs, or 96000 floats. The short receive timeout keeps the loop returning
  // to the deadline even when nothing arrives.
  while (Clock::now() < end && loud.size() < 2 * 48000) {
    auto got = rx.recv_until(Clock::now() + 100ms);
    if (got.status != macos::RecvStatus::Value) continue;
    for (size_t i = 0; i + 1 < got.value->size(); i += 2) {
      // Silence before the tone is skipped. From the first sample louder than 0.1 on, everything
      // is kept, because a sine also passes through quiet values and dropping those would spoil
      // the measurement.
      if (!loud.empty() || std::fabs((*got.value)[i]) > 0.1f) {
        loud.push_back((*got.value)[i]);
        loud.push_back((*got.value)[i + 1]);
      }
    }
  }
  // The thread must be joined before the next ASSERT, since leaving the test with it still
  // joinable would end the whole program.
  player.join();
  sck::stop(std::move(stream).value());

  ASSERT_GE(loud.size(), 2u * 48000);
  // Cut to exactly one second, so that the sum can be divided by 48000 and the sign changes are
  // counted per second.
  loud.resize(2 * 48000);
  double sum = 0;
  int crossings = 0;
  for (size_t i = 0; i < loud.size(); i += 2) {
    EXPECT_FLOAT_EQ(loud[i], loud[i + 1]);
    sum += loud[i] * loud[i];
    // Compares each left sample with the left sample before it, two positions back. The first pair
    // has no predecessor.
    if (i >= 2 && (loud[i - 2] < 0) != (loud[i] < 0)) ++crossings;
  }
  double rms = std::sqrt(sum / 48000);
  // A sine of amplitude 0.5 has an effective value of 0.5 / sqrt(2), about 0.354.
  EXPECT_NEAR(rms, 0.5 / std::sqrt(2.0), 0.03);
  EXPECT_NEAR(crossings, 2000, 40);  // 1 kHz: two sign changes per period
}
