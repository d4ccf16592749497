// The X11 screen capture layer without a window manager: windows come from
// the window tree, and a window partly off the screen is still captured.
#include <gtest/gtest.h>
#include <xcb/xcb.h>
#include <xcb/xcb_icccm.h>

#include <chrono>
#include <cstring>
#include <future>
#include <thread>

#include "platform/screen_capture.hpp"

namespace pf = app_lib::platform;
using namespace std::chrono_literals;

namespace {

// Each test draws plain windows on a live X server through its own xcb connection and then asks
// the separately created capture layer to list or capture them. make_window waits for a server
// round trip before it returns, so the window exists by the time the capture looks, and content_of
// turns the callback listing into a return value. The Conn has to outlive the capture calls,
// because the server destroys a client's windows when its connection closes.
struct Conn {
  Conn() : c(xcb_connect(nullptr, nullptr)), screen(xcb_setup_roots_iterator(xcb_get_setup(c)).data) {}
  ~Conn() { xcb_disconnect(c); }
  // The server handles one connection's requests in order, so this reply proves that everything
  // sent before it was processed. The caller owns the reply and frees it.
  void sync() { free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr)); }
  xcb_connection_t* c;
  xcb_screen_t* screen;
};

xcb_window_t make_window(Conn& x, int16_t px, int16_t py, uint16_t w, uint16_t h, uint32_t rgb, const char* title,
                         bool with_class = true) {
  xcb_window_t id = xcb_generate_id(x.c);
  uint32_t values[] = {rgb};
  xcb_create_window(x.c, XCB_COPY_FROM_PARENT, id, x.screen->root, px, py, w, h, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                    XCB_COPY_FROM_PARENT, XCB_CW_BACK_PIXEL, values);
  xcb_icccm_set_wm_name(x.c, id, XCB_ATOM_STRING, 8, strlen(title), title);
  if (with_class) {
    const char cls[] = "probe\0Probe";
    // The property holds two strings, each ended by a zero byte. sizeof counts both zeros, 12
    // bytes in all, where strlen would stop at 5 and lose the class name.
    xcb_icccm_set_wm_class(x.c, id, sizeof cls, cls);
  }
  xcb_map_window(x.c, id);
  x.sync();
  return id;
}

pf::ShareableContent content_of(pf::ScreenCapture& capture) {
  std::promise<pf::ShareableContent> got;
  // The callback writes to a promise on this stack frame, and the blocking get below keeps the
  // frame alive until it has. A callback that never came would hang the test here.
  capture.get_shareable_content(true, true, [&](std::shared_ptr<pf::ShareableContent> c, std::optional<std::string> e) {
    EXPECT_FALSE(e.has_value());
    got.set_value(c ? *c : pf::ShareableContent{});
  });
  return got.get_future().get();
}

}  // namespace

TEST(X11Capture, WindowsFromTheTreeFrontToBackWithTheirProperties) {
  Conn x;
  xcb_window_t back = make_window(x, 10, 20, 300, 200, 0xff0000, "Back");
  xcb_window_t front = make_window(x, 50, 60, 320, 240, 0x00ff00, "Front", false);
  xcb_window_t hidden = xcb_generate_id(x.c);
  xcb_create_window(x.c, XCB_COPY_FROM_PARENT, hidden, x.screen->root, 0, 0, 300, 300, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                    XCB_COPY_FROM_PARENT, 0, nullptr);
  x.sync();

  auto capture = pf::make_x11_screen_capture();
  auto content = content_of(*capture);
  ASSERT_EQ(content.displays.size(), 1u);
  EXPECT_EQ(content.displays[0].width, 1920);
  EXPECT_EQ(content.displays[0].height, 1080);

  std::vector<uint32_t> order;
  for (const auto& w : content.windows) {
    order.push_back(w.window_id);
    EXPECT_NE(w.window_id, hidden);  // not mapped: not on screen
    if (w.window_id == back) {
      EXPECT_EQ(w.title, "Back");
      EXPECT_EQ(w.owning_application, "Probe");
      EXPECT_TRUE(w.is_on_screen);
      EXPECT_EQ(w.window_layer, 0);
      EXPECT_EQ(w.frame.x, 10);
      EXPECT_EQ(w.frame.y, 20);
      EXPECT_EQ(w.frame.width, 300);
      EXPECT_EQ(w.frame.height, 200);
    }
    if (w.window_id == front) {
      EXPECT_FALSE(w.owning_application.has_value());
    }
  }
  // An absent id gives order.size(), so back is first checked to lie below that. A missing front
  // would then fail the comparison by itself.
  auto pos = [&](uint32_t id) { return std::find(order.begin(), order.end(), id) - order.begin(); };
  ASSERT_LT(pos(back), static_cast<long>(order.size()));
  EXPECT_LT(pos(front), pos(back));
}

TEST(X11Capture, WindowPartlyOffTheScreenIsCapturedWithTheHiddenPartBlack) {
  Conn x;
  // With x at -200 and a width of 400, window columns 0 to 199 are off the screen and 200 to 399
  // are on it.
  xcb_window_t id = make_window(x, -200, 100, 400, 300, 0x0000ff, "Half out");
  auto capture = pf::make_x11_screen_capture();
  auto content = content_of(*capture);
  // Points into content.windows, so content must stay alive and unchanged while win is used.
  const pf::Window* win = nullptr;
  for (const auto& w : content.windows) {
    if (w.window_id == id) win = &w;
  }
  ASSERT_NE(win, nullptr);
  auto filter = capture->make_window_filter(*win);

  pf::StreamConfiguration config;
  // The same size as the window, so image and window pixels match one to one.
  config.width = 400;
  config.height = 300;
  config.shows_cursor = false;
  std::promise<std::shared_ptr<pf::Image>> got;
  capture->capture_image(filter, config, [&](std::shared_ptr<pf::Image> img, std::optional<std::string> e) {
    EXPECT_FALSE(e.has_value()) << *e;
    got.set_value(img);
  });
  auto img = got.get_future().get();
  ASSERT_NE(img, nullptr);
  ASSERT_EQ(img->width, 400u);
  // Rows are stride bytes apart and a pixel takes four, with blue at [0] and red at [2].
  auto at = [&](int px, int py) { return img->bgrx.data() + py * img->stride + px * 4; };
  EXPECT_EQ(at(50, 150)[0], 0);  // off the screen: black
  EXPECT_EQ(at(50, 150)[2], 0);
  EXPECT_EQ(at(350, 150)[0], 255);  // on the screen: blue
  EXPECT_EQ(at(350, 150)[2], 0);
}
