// Screen capture over X11: displays from RandR, windows from the window
// manager's client list (or the window tree without one), frames through
// MIT-SHM on a frame grid that DAMAGE keeps in step with what is drawn, the
// pointer from XFixes, colour conversion and scaling with libyuv, and system
// audio from PulseAudio.
#include <libyuv/convert_from_argb.h>
#include <libyuv/scale_argb.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/damage.h>
#include <xcb/randr.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>
#include <xcb/xcb_ewmh.h>
#include <xcb/xcb_icccm.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "platform/background.hpp"
#include "platform/frame_grid.hpp"
#include "platform/pulse_audio.hpp"
#include "platform/screen_capture.hpp"

namespace app_lib::platform {
namespace {

using Clock = std::chrono::steady_clock;

// The xcb reply functions return memory from malloc, so it has to go back through free rather than
// delete.
template <class T>
struct FreeDeleter {
  void operator()(T* p) const { std::free(p); }
};
// Owns one xcb reply. It is empty when the request failed, and where the error pointer passed
// along is null, xcb discards the error, so an empty reply is then the only sign of failure.
template <class T>
using Reply = std::unique_ptr<T, FreeDeleter<T>>;

// Names the calling thread. Linux allows 15 characters plus the terminator; a longer name is
// refused and the thread keeps its old one.
void name_thread(const char* name) { pthread_setname_np(pthread_self(), name); }

// One connection to the X server.
class XConn {
 public:
  // Returns either a connection with a valid screen, or null with `error` filled in. Callers can
  // therefore use root() and screen() without checking.
  static std::unique_ptr<XConn> open(std::string& error) {
    int screen_num = 0;
    // A null name makes xcb take the display from $DISPLAY, which also selects the screen number.
    xcb_connection_t* c = xcb_connect(nullptr, &screen_num);
    const int failure = c ? xcb_connection_has_error(c) : XCB_CONN_ERROR;
    if (failure) {
      // A connection in the error state still owns memory and must be disconnected like a working
      // one.
      if (c) xcb_disconnect(c);
      error = "cannot connect to the X display (xcb error " + std::to_string(failure) + ")";
      return nullptr;
    }
    auto conn = std::unique_ptr<XConn>(new XConn(c, screen_num));
    // Returning here destroys `conn`, which closes the connection.
    if (!conn->screen_) {
      error = "the X display has no screen";
      return nullptr;
    }
    return conn;
  }
  ~XConn() { xcb_disconnect(c_); }
  xcb_connection_t* c() const { return c_; }
  xcb_screen_t* screen() const { return screen_; }
  xcb_window_t root() const { return screen_->root; }
  int screen_num() const { return screen_num_; }

 private:
  XConn(xcb_connection_t* c, int screen_num) : c_(c), screen_num_(screen_num) {
    auto it = xcb_setup_roots_iterator(xcb_get_setup(c));
    // Walks to the preferred screen. With screen number 1 on a server that has one screen, a
    // single step uses up the iterator, `rem` becomes 0 and screen_ ends up null, which open()
    // turns into an error.
    for (int i = 0; it.rem && i < screen_num; ++i) xcb_screen_next(&it);
    screen_ = it.rem ? it.data : nullptr;
  }
  xcb_connection_t* c_;
  xcb_screen_t* screen_ = nullptr;
  int screen_num_;
};

// Active CRTCs of RandR, or the whole root when RandR has none.
std::vector<Display> query_displays(XConn& x) {
  std::vector<Display> out;
  xcb_connection_t* c = x.c();
  // The "current" form returns what the server already knows; the other form of this request can
  // make it probe the outputs again, which is slow.
  Reply<xcb_randr_get_screen_resources_current_reply_t> res(
      xcb_randr_get_screen_resources_current_reply(c, xcb_randr_get_screen_resources_current(c, x.root()), nullptr));
  if (res) {
    const xcb_randr_crtc_t* crtcs = xcb_randr_get_screen_resources_current_crtcs(res.get());
    int n = xcb_randr_get_screen_resources_current_crtcs_length(res.get());
    for (int i = 0; i < n; ++i) {
      Reply<xcb_randr_get_crtc_info_reply_t> info(
          xcb_randr_get_crtc_info_reply(c, xcb_randr_get_crtc_info(c, crtcs[i], res->config_timestamp), nullptr));
      // A CRTC without a mode drives no output. A CRTC whose reply is missing is left out in the
      // same way, without giving up on the others.
      if (!info || info->mode == XCB_NONE || info->width == 0 || info->height == 0) continue;
      Display d;
      // The CRTC id serves as the display id, and Grabber::display_rect later looks the area up
      // again by it.
      d.display_id = crtcs[i];
      d.width = info->width;
      d.height = info->height;
      d.frame = {static_cast<double>(info->x), static_cast<double>(info->y), static_cast<double>(info->width),
                 static_cast<double>(info->height)};
      out.push_back(d);
    }
  }
  if (out.empty()) {
    Display d;
    // The root window's id marks the whole screen as one display. Grabber::display_rect recognises
    // this id and skips RandR for it, so the two places must agree.
    d.display_id = x.root();
    d.width = x.screen()->width_in_pixels;
    d.height = x.screen()->height_in_pixels;
    d.frame = {0, 0, static_cast<double>(d.width), static_cast<double>(d.height)};
    out.push_back(d);
  }
  return out;
}

// Gives a window's area in root coordinates without its border, or nothing when the window no
// longer exists.
std::optional<Rect> window_root_rect(XConn& x, xcb_window_t w) {
  xcb_connection_t* c = x.c();
  auto gc = xcb_get_geometry(c, w);
  // Both requests are sent before either reply is awaited, which costs one round trip instead of
  // two. The position comes from translating the window's own (0, 0), because the geometry reply
  // is relative to the parent, often a window manager's frame.
  auto tc = xcb_translate_coordinates(c, w, x.root(), 0, 0);
  Reply<xcb_get_geometry_reply_t> g(xcb_get_geometry_reply(c, gc, nullptr));
  Reply<xcb_translate_coordinates_reply_t> t(xcb_translate_coordinates_reply(c, tc, nullptr));
  // Both replies have been collected by now, so a failure of one leaves nothing waiting in the
  // connection.
  if (!g || !t) return std::nullopt;
  return Rect{static_cast<double>(t->dst_x), static_cast<double>(t->dst_y), static_cast<double>(g->width),
              static_cast<double>(g->height)};
}

// Builds the content list from a snapshot of window ids followed by several queries per window.
// Windows can vanish between these steps, so a missing reply drops that window or leaves a field
// unset and never fails the whole call.
ShareableContent query_content(XConn& x, bool exclude_desktop, bool on_screen_only) {
  ShareableContent content;
  content.displays = query_displays(x);

  xcb_connection_t* c = x.c();
  xcb_ewmh_connection_t ewmh{};
  // Fetches the ids of the EWMH atoms in bulk. Without them the window list comes from the window
  // tree, and types, states and UTF-8 names are not looked at.
  bool have_ewmh = xcb_ewmh_init_atoms_replies(&ewmh, xcb_ewmh_init_atoms(c, &ewmh), nullptr) != 0;

  std::vector<xcb_window_t> order;  // bottom to top
  bool managed = false;
  if (have_ewmh) {
    xcb_ewmh_get_windows_reply_t list{};
    // The stacking list is tried first because it carries the z-order; the plain client list is
    // asked for only when that fails.
    if (xcb_ewmh_get_client_list_stacking_reply(&ewmh, xcb_ewmh_get_client_list_stacking(&ewmh, x.screen_num()), &list,
                                                nullptr) ||
        xcb_ewmh_get_client_list_reply(&ewmh, xcb_ewmh_get_client_list(&ewmh, x.screen_num()), &list, nullptr)) {
      order.assign(list.windows, list.windows + list.windows_len);
      xcb_ewmh_get_windows_reply_wipe(&list);
      // Set even for an empty list: a window manager that reports no clients is believed, and the
      // window tree is not consulted.
      managed = true;
    }
  }
  if (!managed) {
    // The root's children are returned bottom to top, the same order as the stacking list, so one
    // reversal serves both sources.
    Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c, xcb_query_tree(c, x.root()), nullptr));
    if (tree) {
      xcb_window_t* kids = xcb_query_tree_children(tree.get());
      order.assign(kids, kids + xcb_query_tree_children_length(tree.get()));
    }
  }
  std::reverse(order.begin(), order.end());  // front to back

  for (xcb_window_t w : order) {
    Reply<xcb_get_window_attributes_reply_t> attrs(
        xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, w), nullptr));
    if (!attrs) continue;
    // The raw tree also holds menus, tooltips and helper windows, which set override_redirect, and
    // input-only windows, which have no pixels to capture. A client list needs no such sieve.
    if (!managed && (attrs->override_redirect || attrs->_class == XCB_WINDOW_CLASS_INPUT_ONLY)) continue;
    Window win;
    win.window_id = w;
    bool hidden = false;
    bool desktop = false;
    if (have_ewmh) {
      xcb_ewmh_get_utf8_strings_reply_t name{};
      if (xcb_ewmh_get_wm_name_reply(&ewmh, xcb_ewmh_get_wm_name(&ewmh, w), &name, nullptr)) {
        // The reply is not null-terminated, so the length is passed along. A name that is present
        // but empty gives an empty title, and the older property below is then not tried.
        win.title = std::string(name.strings, name.strings_len);
        xcb_ewmh_get_utf8_strings_reply_wipe(&name);
      }
      xcb_ewmh_get_atoms_reply_t types{};
      if (xcb_ewmh_get_wm_window_type_reply(&ewmh, xcb_ewmh_get_wm_window_type(&ewmh, w), &types, nullptr)) {
        // A window may list several types in order of preference; only the first decides. A window
        // without the property keeps layer 0, like a normal one.
        xcb_atom_t type = types.atoms_len ? types.atoms[0] : XCB_NONE;
        if (type == ewmh._NET_WM_WINDOW_TYPE_DESKTOP) {
          desktop = true;
          win.window_layer = -2147483623;
        } else if (type == ewmh._NET_WM_WINDOW_TYPE_DOCK) {
          win.window_layer = 20;
        } else if (type != XCB_NONE && type != ewmh._NET_WM_WINDOW_TYPE_NORMAL &&
                   type != ewmh._NET_WM_WINDOW_TYPE_DIALOG && type != ewmh._NET_WM_WINDOW_TYPE_UTILITY) {
          // Any type other than desktop, dock, normal, dialog or utility, such as a menu,
          // notification or splash screen, lands above the dock's layer.
          win.window_layer = 101;
        }
        xcb_ewmh_get_atoms_reply_wipe(&types);
      }
      xcb_ewmh_get_atoms_reply_t state{};
      if (xcb_ewmh_get_wm_state_reply(&ewmh, xcb_ewmh_get_wm_state(&ewmh, w), &state, nullptr)) {
        for (uint32_t i = 0; i < state.atoms_len; ++i) {
          // Some window managers keep a minimised window mapped, so the map state alone would
          // still count it as visible. This flag corrects is_on_screen below.
          if (state.atoms[i] == ewmh._NET_WM_STATE_HIDDEN) hidden = true;
        }
        xcb_ewmh_get_atoms_reply_wipe(&state);
      }
    }
    // Falls back to the older WM_NAME property. The bytes are stored as they come, without
    // converting from the encoding the property declares.
    if (!win.title) {
      xcb_icccm_get_text_property_reply_t prop{};
      if (xcb_icccm_get_wm_name_reply(c, xcb_icccm_get_wm_name(c, w), &prop, nullptr)) {
        win.title = std::string(prop.name, prop.name_len);
        xcb_icccm_get_text_property_reply_wipe(&prop);
      }
    }
    xcb_icccm_get_wm_class_reply_t cls{};
    if (xcb_icccm_get_wm_class_reply(c, xcb_icccm_get_wm_class(c, w), &cls, nullptr)) {
      // WM_CLASS holds an instance name and a class name; the class is used as the application's
      // name. Without the property the field stays absent.
      win.owning_application = std::string(cls.class_name ? cls.class_name : "");
      xcb_icccm_get_wm_class_reply_wipe(&cls);
    }
    // Viewable means that the window and all its ancestors are mapped. It says nothing about being
    // covered by other windows or lying outside the screen.
    win.is_on_screen = attrs->map_state == XCB_MAP_STATE_VIEWABLE && !hidden;
    auto rect = window_root_rect(x, w);
    if (!rect) continue;  // gone meanwhile
    win.frame = *rect;
    if (exclude_desktop && desktop) continue;
    if (on_screen_only && !win.is_on_screen) continue;
    content.windows.push_back(std::move(win));
  }
  if (have_ewmh) xcb_ewmh_connection_wipe(&ewmh);
  return content;
}

// The pixels of one region, 32-bit B, G, R, X.
struct Grab {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t stride = 0;
  // Borrowed from the Grabber: it points into its shared segment or its own picture and holds only
  // until the next grab or the Grabber's end.
  const uint8_t* pixels = nullptr;
};

// Ok means the Grab is filled. Skip means there is nothing to read right now but a later try may
// work, as with a minimised window. Gone means the target no longer exists, and a stream ends on
// it.
enum class GrabResult { Ok, Skip, Gone };

// Grabs regions of a display or a window through a shared-memory segment.
class Grabber {
 public:
  // Takes over the connection and announces the extension versions to the server. XFixes expects
  // this exchange before its other requests; a missing answer leaves the matching flag false, so
  // grabs go without shared memory or without the pointer.
  explicit Grabber(std::unique_ptr<XConn> x) : x_(std::move(x)) {
    xcb_connection_t* c = x_->c();
    Reply<xcb_shm_query_version_reply_t> shm(xcb_shm_query_version_reply(c, xcb_shm_query_version(c), nullptr));
    shm_ = shm != nullptr;
    Reply<xcb_xfixes_query_version_reply_t> fx(
        xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 4, 0), nullptr));
    xfixes_ = fx != nullptr;
  }
  // Runs before x_ is destroyed, so the detach request still has a connection to travel on.
  ~Grabber() { detach(); }

  XConn& conn() { return *x_; }

  // Asks to be told of changes on the screen; false when the server cannot.
  bool watch_damage() {
    xcb_connection_t* c = x_->c();
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_damage_id);
    if (!ext || !ext->present) return false;
    Reply<xcb_damage_query_version_reply_t> v(
        xcb_damage_query_version_reply(c, xcb_damage_query_version(c, 1, 1), nullptr));
    if (!v) return false;
    damage_ = xcb_generate_id(c);
    // Extension events are numbered from a base that the server assigns at run time, so the code
    // to look for has to be computed here.
    damage_event_ = static_cast<uint8_t>(ext->first_event + XCB_DAMAGE_NOTIFY);
    // Watching the root covers drawing in the windows below it too. At this report level one event
    // comes when the damaged region turns from empty to non-empty, then none until it is cleared,
    // so heavy drawing does not flood the connection.
    xcb_damage_create(c, damage_, x_->root(), XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY);
    // xcb only buffers requests. Without the flush this one could sit in the buffer while the
    // caller already waits on the socket for its events.
    xcb_flush(c);
    return true;
  }

  int fd() const { return xcb_get_file_descriptor(x_->c()); }

  // Reads what the server has sent; returns how many changes it reported.
  // Each report is cleared at once, so the next drawing is reported again.
  int take_changes() {
    int n = 0;
    while (xcb_generic_event_t* e = xcb_poll_for_event(x_->c())) {
      // The top bit only marks events sent by another client, so it is masked off before
      // comparing.
      if ((e->response_type & 0x7f) == damage_event_) ++n;
      std::free(e);
    }
    if (n) {
      // Passing no region for both arguments clears all the damage, which arms the next report.
      // One request is enough for any number of events read above.
      xcb_damage_subtract(x_->c(), damage_, XCB_NONE, XCB_NONE);
      xcb_flush(x_->c());
    }
    return n;
  }

  // The region that a filter captures, in root coordinates (clipped to the
  // screen for a window), and the drawable to read it from.
  GrabResult grab(const ContentFilter& filter, bool with_cursor, Grab& out) {
    xcb_connection_t* c = x_->c();
    xcb_drawable_t drawable = x_->root();
    int16_t sx = 0, sy = 0;
    uint16_t w = 0, h = 0;
    int32_t origin_x = 0, origin_y = 0;  // root position of the picture's top-left
    uint16_t full_w = 0, full_h = 0;
    int16_t off_x = 0, off_y = 0;  // where the grabbed part lands in the picture
    // A display is read from the root window, so the picture holds whatever is visible there. Its
    // rectangle is looked up by id, and the filter's content_rect is not used.
    if (filter.kind == ContentFilter::Kind::Display) {
      auto region = display_rect(filter.id);
      if (!region) return GrabResult::Gone;
      sx = static_cast<int16_t>(region->x);
      sy = static_cast<int16_t>(region->y);
      w = full_w = static_cast<uint16_t>(region->width);
      h = full_h = static_cast<uint16_t>(region->height);
      origin_x = sx;
      origin_y = sy;
    } else {
      auto rect = window_root_rect(*x_, filter.id);
      if (!rect) return GrabResult::Gone;
      Reply<xcb_get_window_attributes_reply_t> attrs(
          xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, filter.id), nullptr));
      if (!attrs) return GrabResult::Gone;
      // An unmapped window yields no frame but does not end a stream, so capture resumes when the
      // window is shown again.
      if (attrs->map_state != XCB_MAP_STATE_VIEWABLE) return GrabResult::Skip;
      full_w = static_cast<uint16_t>(rect->width);
      full_h = static_cast<uint16_t>(rect->height);
      origin_x = static_cast<int32_t>(rect->x);
      origin_y = static_cast<int32_t>(rect->y);
      // A window can only be read where it lies on the screen.
      int32_t x0 = std::max<int32_t>(origin_x, 0), y0 = std::max<int32_t>(origin_y, 0);
      int32_t x1 = std::min<int32_t>(origin_x + full_w, x_->screen()->width_in_pixels);
      int32_t y1 = std::min<int32_t>(origin_y + full_h, x_->screen()->height_in_pixels);
      // Wholly off the screen: nothing can be read now, but the window may be moved back.
      if (x1 <= x0 || y1 <= y0) return GrabResult::Skip;
      drawable = filter.id;
      // Coordinates inside the window, not the screen. Example: a window 800 wide at x = -100 on a
      // 1920 wide screen gives x0 = 0 and x1 = 700, so 700 columns are read from column 100 on and
      // placed at column 100 of an 800 wide picture.
      sx = static_cast<int16_t>(x0 - origin_x);
      sy = static_cast<int16_t>(y0 - origin_y);
      off_x = sx;
      off_y = sy;
      w = static_cast<uint16_t>(x1 - x0);
      h = static_cast<uint16_t>(y1 - y0);
    }
    if (full_w == 0 || full_h == 0) return GrabResult::Skip;

    // The pointer is asked for ahead of the picture, so both answers come back
    // in one round trip to the server.
    const bool cursor = with_cursor && xfixes_;
    xcb_xfixes_get_cursor_image_cookie_t cursor_cookie{};
    if (cursor) cursor_cookie = xcb_xfixes_get_cursor_image(c);
    GrabResult r = read(drawable, sx, sy, w, h, full_w, full_h, off_x, off_y);
    if (r != GrabResult::Ok) {
      // A reply that is neither read nor discarded would stay queued inside xcb, one more for each
      // failed grab.
      if (cursor) xcb_discard_reply(c, cursor_cookie.sequence);
      return r;
    }
    // Drawn after the read, straight into the frame. When that frame is the shared segment, the
    // next read overwrites the pointer along with everything else.
    if (cursor) draw_cursor(cursor_cookie, origin_x, origin_y, full_w, full_h);
    out.width = full_w;
    out.height = full_h;
    out.stride = static_cast<uint32_t>(full_w) * 4;
    out.pixels = frame_;
    return GrabResult::Ok;
  }

 private:
  std::optional<Rect> display_rect(uint32_t id) {
    if (id == x_->root()) {
      return Rect{0, 0, static_cast<double>(x_->screen()->width_in_pixels),
                  static_cast<double>(x_->screen()->height_in_pixels)};
    }
    auto now = Clock::now();
    // Grabs run at frame rate, so the CRTC is asked about at most once a second per display, which
    // saves a round trip per frame. A mode change is therefore noticed up to about a second late.
    if (cached_display_ != id || now - cached_at_ > std::chrono::seconds(1)) {
      cached_display_ = id;
      cached_at_ = now;
      // Cleared before the query, so a display that has been switched off or unplugged is
      // remembered as nothing, and grab() answers Gone.
      cached_rect_.reset();
      xcb_connection_t* c = x_->c();
      Reply<xcb_randr_get_crtc_info_reply_t> info(
          xcb_randr_get_crtc_info_reply(c, xcb_randr_get_crtc_info(c, id, XCB_CURRENT_TIME), nullptr));
      if (info && info->mode != XCB_NONE && info->width && info->height) {
        cached_rect_ = Rect{static_cast<double>(info->x), static_cast<double>(info->y),
                            static_cast<double>(info->width), static_cast<double>(info->height)};
      }
    }
    return cached_rect_;
  }

  // Makes sure that a segment of at least `bytes` is attached on both sides. It grows but never
  // shrinks, so a window that gets smaller keeps the old one. False leaves no segment attached,
  // and read() then uses the plain request.
  bool ensure_segment(size_t bytes) {
    if (seg_ && seg_bytes_ >= bytes) return true;
    // Replacing the segment unmaps the old address, so a Grab returned earlier must not be used
    // after this.
    detach();
    int id = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (id < 0) return false;
    void* addr = shmat(id, nullptr, 0);
    if (addr == reinterpret_cast<void*>(-1)) {
      shmctl(id, IPC_RMID, nullptr);
      return false;
    }
    xcb_connection_t* c = x_->c();
    xcb_shm_seg_t seg = xcb_generate_id(c);
    // The checked request waits for the server's verdict. Attaching can fail, for example when the
    // server runs on another machine and cannot see this memory.
    xcb_generic_error_t* err = xcb_request_check(c, xcb_shm_attach_checked(c, seg, id, 0));
    // Marked for removal only once the server has attached or refused. From then on the kernel
    // frees the segment when the last user detaches, even if this process crashes.
    shmctl(id, IPC_RMID, nullptr);  // freed once both sides have detached
    if (err) {
      std::free(err);
      shmdt(addr);
      return false;
    }
    seg_ = seg;
    shm_addr_ = static_cast<uint8_t*>(addr);
    seg_bytes_ = bytes;
    return true;
  }

  void detach() {
    if (!seg_) return;
    xcb_shm_detach(x_->c(), seg_);
    xcb_flush(x_->c());
    shmdt(shm_addr_);
    seg_ = 0;
    shm_addr_ = nullptr;
    seg_bytes_ = 0;
  }

  // Takes ownership of the error and frees it. Bad window or drawable means the target was
  // destroyed. Anything else, such as the match error for an area that left the screen between the
  // check and the read, costs just this frame.
  static GrabResult classify(xcb_generic_error_t* err) {
    uint8_t code = err->error_code;
    std::free(err);
    return (code == XCB_WINDOW || code == XCB_DRAWABLE) ? GrabResult::Gone : GrabResult::Skip;
  }

  // Leaves the picture in `frame_`: the shared segment itself when the whole
  // picture was read through it (it stays ours until the next read), else a
  // copy with the unreadable parts black.
  GrabResult read(xcb_drawable_t drawable, int16_t sx, int16_t sy, uint16_t w, uint16_t h, uint16_t full_w,
                  uint16_t full_h, int16_t off_x, int16_t off_y) {
    xcb_connection_t* c = x_->c();
    // Four bytes per pixel: a 1920 x 1080 area needs 8,294,400 bytes.
    const size_t bytes = static_cast<size_t>(w) * h * 4;
    const uint8_t* src = nullptr;
    // Declared outside the branch because `src` may point into this reply until the copy below is
    // done.
    Reply<xcb_get_image_reply_t> plain;
    if (shm_ && ensure_segment(bytes)) {
      xcb_generic_error_t* err = nullptr;
      Reply<xcb_shm_get_image_reply_t> r(xcb_shm_get_image_reply(
          c, xcb_shm_get_image(c, drawable, sx, sy, w, h, ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, seg_, 0), &err));
      // A null reply without an error means that the connection broke; that counts as Skip.
      if (!r) return err ? classify(err) : GrabResult::Skip;
      src = shm_addr_;
    } else {
      xcb_generic_error_t* err = nullptr;
      plain.reset(
          xcb_get_image_reply(c, xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, drawable, sx, sy, w, h, ~0u), &err));
      if (!plain) return err ? classify(err) : GrabResult::Skip;
      // A drawable with fewer bits per pixel answers with less data, and copying `bytes` from it
      // would run past the end.
      if (static_cast<size_t>(xcb_get_image_data_length(plain.get())) < bytes) return GrabResult::Skip;
      src = xcb_get_image_data(plain.get());
    }
    const size_t row = static_cast<size_t>(w) * 4;
    const size_t full_row = static_cast<size_t>(full_w) * 4;
    const bool whole = w == full_w && h == full_h;
    // The shared-memory case without clipping needs no copy. A plain reply is freed on return, so
    // it has to be copied even when it is whole.
    if (whole && src == shm_addr_) {
      frame_ = shm_addr_;
      return GrabResult::Ok;
    }
    picture_.resize(full_row * full_h);
    if (whole) {
      std::memcpy(picture_.data(), src, bytes);
    } else {
      // resize keeps the pixels of earlier frames, and parts that are off the screen now would
      // otherwise show them.
      std::fill(picture_.begin(), picture_.end(), 0);
      for (uint16_t y = 0; y < h; ++y) {
        // Places each row at its offset in the full picture: with off_x = 100 and an 800 wide
        // window, rows start 400 bytes into each 3200-byte line.
        std::memcpy(picture_.data() + (off_y + y) * full_row + off_x * 4, src + y * row, row);
      }
    }
    frame_ = picture_.data();
    return GrabResult::Ok;
  }

  void draw_cursor(xcb_xfixes_get_cursor_image_cookie_t cookie, int32_t origin_x, int32_t origin_y, uint16_t full_w,
                   uint16_t full_h) {
    xcb_connection_t* c = x_->c();
    Reply<xcb_xfixes_get_cursor_image_reply_t> cur(xcb_xfixes_get_cursor_image_reply(c, cookie, nullptr));
    // Without a pointer image the frame is still delivered, just without the pointer.
    if (!cur) return;
    const uint32_t* argb = xcb_xfixes_get_cursor_image_cursor_image(cur.get());
    // The reported position is that of the hotspot, so the image starts up and left of it. A
    // pointer at x = 500 with hotspot 4 over a picture that starts at x = 100 is drawn from column
    // 396.
    int32_t left = cur->x - cur->xhot - origin_x;
    int32_t top = cur->y - cur->yhot - origin_y;
    for (int32_t j = 0; j < cur->height; ++j) {
      int32_t py = top + j;
      // The pointer may hang over an edge or lie wholly outside the captured area; pixels beyond
      // the picture are left out one by one.
      if (py < 0 || py >= full_h) continue;
      for (int32_t i = 0; i < cur->width; ++i) {
        int32_t px = left + i;
        if (px < 0 || px >= full_w) continue;
        uint32_t p = argb[j * cur->width + i];
        uint32_t a = p >> 24;
        if (a == 0) continue;
        uint8_t* d = frame_ + (static_cast<size_t>(py) * full_w + px) * 4;
        // Premultiplied source over the picture.
        d[0] = static_cast<uint8_t>((p & 0xff) + d[0] * (255 - a) / 255);
        d[1] = static_cast<uint8_t>(((p >> 8) & 0xff) + d[1] * (255 - a) / 255);
        d[2] = static_cast<uint8_t>(((p >> 16) & 0xff) + d[2] * (255 - a) / 255);
      }
    }
  }

  std::unique_ptr<XConn> x_;
  xcb_damage_damage_t damage_ = 0;
  uint8_t damage_event_ = 0;
  bool shm_ = false;
  bool xfixes_ = false;
  xcb_shm_seg_t seg_ = 0;
  uint8_t* shm_addr_ = nullptr;
  size_t seg_bytes_ = 0;
  std::vector<uint8_t> picture_;
  // Start of the latest picture, in either the shared segment or picture_. It is not const because
  // draw_cursor writes through it.
  uint8_t* frame_ = nullptr;
  std::vector<uint8_t> scaled_;
  uint32_t cached_display_ = 0;
  Clock::time_point cached_at_{};
  std::optional<Rect> cached_rect_;
};

// Scales a grab to width x height (when the sizes differ) into `scratch`.
const uint8_t* scale_to(const Grab& g, uint32_t width, uint32_t height, std::vector<uint8_t>& scratch,
                        uint32_t& stride) {
  // With equal sizes the grab's own memory is returned and `scratch` stays untouched. The result
  // is thus borrowed from one of the two, and both must outlive its use.
  if (g.width == width && g.height == height) {
    stride = g.stride;
    return g.pixels;
  }
  // The caller keeps `scratch` between frames, so at a steady size this allocates only once. Width
  // and height are scaled independently, without keeping the aspect ratio.
  scratch.resize(static_cast<size_t>(width) * height * 4);
  libyuv::ARGBScale(g.pixels, static_cast<int>(g.stride), static_cast<int>(g.width), static_cast<int>(g.height),
                    scratch.data(), static_cast<int>(width) * 4, static_cast<int>(width), static_cast<int>(height),
                    libyuv::kFilterBilinear);
  stride = width * 4;
  return scratch.data();
}

// NV12 buffers for one stream, at most `depth` handed out at a time.
class BufferPool : public std::enable_shared_from_this<BufferPool> {
 public:
  // A depth of 0 would refuse every frame, so it is raised to 1.
  explicit BufferPool(uint32_t depth) : depth_(std::max<uint32_t>(depth, 1)) {}

  // Hands out a buffer that returns to the pool when its last reference goes, on whichever thread
  // that happens. Null means that `depth` buffers are still in use; it does not wait for one. A
  // recycled buffer still holds its old bytes.
  std::shared_ptr<std::vector<uint8_t>> acquire(size_t bytes) {
    std::unique_ptr<std::vector<uint8_t>> mem;
    {
      std::lock_guard lock(mutex_);
      if (out_ >= depth_) return nullptr;
      ++out_;
      if (!free_.empty()) {
        mem = std::move(free_.back());
        free_.pop_back();
      }
    }
    if (!mem) mem = std::make_unique<std::vector<uint8_t>>();
    mem->resize(bytes);
    // Held weakly because a consumer may keep a frame longer than the stream's pool exists; such a
    // buffer is deleted instead of returned. This needs the pool itself to be owned by a
    // shared_ptr.
    std::weak_ptr<BufferPool> weak = weak_from_this();
    return std::shared_ptr<std::vector<uint8_t>>(mem.release(), [weak](std::vector<uint8_t>* p) {
      if (auto pool = weak.lock()) {
        // Declared after `pool`, so the mutex is released before the last reference to the pool
        // can go.
        std::lock_guard lock(pool->mutex_);
        --pool->out_;
        pool->free_.emplace_back(p);
      } else {
        delete p;
      }
    });
  }

 private:
  std::mutex mutex_;
  uint32_t depth_;
  uint32_t out_ = 0;
  std::vector<std::unique_ptr<std::vector<uint8_t>>> free_;
};

// Converts into a pooled buffer that holds the Y plane followed directly by the interleaved UV
// plane. Null when the pool has none to give.
std::shared_ptr<const PixelBuffer> to_nv12(const uint8_t* bgrx, uint32_t stride, uint32_t width, uint32_t height,
                                           BufferPool& pool) {
  const uint32_t y_stride = width;
  // Chroma is halved in both directions, rounding up for odd sizes. For 5 x 3 pixels, Y takes 5 *
  // 3 = 15 bytes, a UV row takes 6, and two such rows make 12, so 27 bytes in all.
  const uint32_t uv_stride = (width + 1) / 2 * 2;
  const size_t y_bytes = static_cast<size_t>(y_stride) * height;
  const size_t uv_bytes = static_cast<size_t>(uv_stride) * ((height + 1) / 2);
  auto mem = pool.acquire(y_bytes + uv_bytes);
  if (!mem) return nullptr;
  uint8_t* y = mem->data();
  uint8_t* uv = y + y_bytes;
  libyuv::ARGBToNV12(bgrx, static_cast<int>(stride), y, static_cast<int>(y_stride), uv, static_cast<int>(uv_stride),
                     static_cast<int>(width), static_cast<int>(height));
  auto pb = std::make_shared<PixelBuffer>();
  pb->width = width;
  pb->height = height;
  pb->y = y;
  pb->uv = uv;
  pb->y_stride = static_cast<int>(y_stride);
  pb->uv_stride = static_cast<int>(uv_stride);
  // The plane pointers stay valid, since only the ownership moves and not the bytes. The buffer
  // goes back to the pool once the PixelBuffer and all copies of `owner` are gone.
  pb->owner = std::move(mem);
  return pb;
}

// A thin handle around a shared Core. The grabbing thread and a posted stop hold the Core
// themselves, so they can finish after the handle is gone.
class X11Stream final : public Stream {
 public:
  X11Stream(std::shared_ptr<const ContentFilter> filter, StreamConfiguration config,
            std::weak_ptr<StreamOutput> delegate)
      : core_(std::make_shared<Core>()) {
    core_->filter = std::move(filter);
    core_->config = std::move(config);
    core_->delegate = std::move(delegate);
  }

  // Waits for the grabbing thread to end and the recorder to stop.
  ~X11Stream() override { halt(); }

  std::optional<std::string> add_stream_output(std::shared_ptr<StreamOutput> output, OutputType type,
                                               std::shared_ptr<DispatchQueue> queue) override {
    if (!output || !queue) return "invalid output";
    std::lock_guard lock(core_->mutex);
    if (type == OutputType::Audio && !core_->config.captures_audio) {
      return "the stream configuration does not capture audio";
    }
    // One output per type. Outputs have to be added before start_capture, which looks at the slots
    // once to decide what to launch.
    auto& slot = type == OutputType::Screen ? core_->screen : core_->audio;
    if (slot.output) return "an output of this type was already added";
    slot = {std::move(output), std::move(queue)};
    return std::nullopt;
  }

  void start_capture(Completion completion) override {
    std::lock_guard lock(core_->mutex);
    if (core_->started) {
      // Posted rather than called directly, because the caller's handler must not run while the
      // mutex is held.
      background::post([completion] { completion(std::string("the stream is already running")); });
      return;
    }
    // Never set back, so a stream can be started once; another start after a stop also gets the
    // "already running" answer.
    core_->started = true;
    auto core = core_;
    bool want_screen = core->screen.output != nullptr;
    bool want_audio = core->audio.output != nullptr;
    // The start completes when every part has started; the first failure wins.
    auto pending = std::make_shared<std::atomic<int>>((want_screen ? 1 : 0) + (want_audio ? 1 : 0));
    auto done = std::make_shared<std::atomic<bool>>(false);
    // Shared by both parts and callable from their different threads. With screen and audio,
    // `pending` starts at 2 and the success that sees 1 completes. A failed part does not count
    // down, so success can no longer be reported, and `done` keeps a second failure quiet.
    auto part_done = [completion, pending, done](std::optional<std::string> error) {
      if (error) {
        if (!done->exchange(true)) completion(std::move(error));
        return;
      }
      if (pending->fetch_sub(1) == 1 && !done->exchange(true)) completion(std::nullopt);
    };
    if (!want_screen && !want_audio) {
      background::post([completion] { completion(std::nullopt); });
      return;
    }
    // The thread holds the Core strongly and runs until `stopping` is set, so dropping other
    // references does not end it; halt_core does.
    if (want_screen) core->grabber = std::thread([core, part_done] { run_screen(core, part_done); });
    if (want_audio) {
      core->recorder = make_pulse_audio_recorder();
      // The Core owns the recorder, which owns these callbacks. Strong references here would form
      // a cycle and keep both alive forever.
      std::weak_ptr<Core> weak = core;
      core->recorder->start(
          core->config.sample_rate, core->config.channel_count, part_done,
          [weak](const float* data, size_t frames) {
            auto core = weak.lock();
            if (!core) return;
            // The samples are copied because the task runs later, on the output's queue, when the
            // recorder's buffer may have been reused. 480 frames of stereo make 960 floats.
            SampleBuffer sample;
            sample.audio_buffers.push_back(AudioBuffer{
                core->config.channel_count, std::vector<float>(data, data + frames * core->config.channel_count)});
            auto output = core->audio.output;
            core->audio.queue->post(
                [output, sample = std::move(sample)] { output->did_output_sample_buffer(sample, OutputType::Audio); });
          },
          [weak](const std::string& description) {
            if (auto core = weak.lock()) core->notify_stopped(description);
          });
    }
  }

  // Swaps the filter for the grabbing thread to pick up at its next frame. The completion reports
  // only that the swap was made, not that a frame of the new content has been delivered.
  void update_content_filter(std::shared_ptr<const ContentFilter> filter, Completion completion) override {
    {
      std::lock_guard lock(core_->mutex);
      core_->filter = std::move(filter);
    }
    background::post([completion] { completion(std::nullopt); });
  }

  void stop_capture(Completion completion) override {
    auto core = core_;
    // Halting joins a thread, so it runs in the background and the caller is not held up.
    // Capturing the Core lets it finish even if the stream is destroyed first.
    background::post([core, completion] {
      halt_core(*core);
      completion(std::nullopt);
    });
  }

 private:
  struct Output {
    std::shared_ptr<StreamOutput> output;
    std::shared_ptr<DispatchQueue> queue;
  };

  struct Core {
    // Guards the filter, the output slots and `started`. `config` is set before any thread exists
    // and not changed afterwards, so the audio callback reads it without locking.
    std::mutex mutex;
    std::shared_ptr<const ContentFilter> filter;
    StreamConfiguration config;
    std::weak_ptr<StreamOutput> delegate;
    Output screen;
    Output audio;
    bool started = false;
    // Atomic because the grabbing thread checks it between steps without taking the mutex.
    std::atomic<bool> stopping{false};
    std::atomic<bool> stop_notified{false};
    // Wakes the grabbing thread for a stop.
    int wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    std::thread grabber;
    std::unique_ptr<SystemAudioRecorder> recorder;
    // Serialises halts: a stop and the destructor may overlap, and the later one waits until the
    // earlier one has joined the thread.
    std::mutex halt_mutex;

    ~Core() {
      if (wake_fd >= 0) close(wake_fd);
    }
    void wake() const {
      const uint64_t one = 1;
      // The counter stays readable until it is drained, so a wake sent just before the thread
      // starts to poll is not lost.
      if (wake_fd >= 0) (void)!::write(wake_fd, &one, sizeof one);
    }

    void notify_stopped(const std::string& description) {
      // A stop that the program asked for is not reported as a loss. The exchange lets just one
      // notice through when screen and audio both fail. Nothing is halted here: the other part
      // runs on until the stream is stopped.
      if (stopping.load() || stop_notified.exchange(true)) return;
      if (auto d = delegate.lock()) d->did_stop_with_error(description);
    }
  };

  // Body of the grabbing thread: connects, reports the start, then loops through waiting for the
  // grid, grabbing, scaling, converting and posting to the output's queue. The connection is its
  // own, so it shares no xcb state with other requests.
  static void run_screen(std::shared_ptr<Core> core, std::function<void(std::optional<std::string>)> part_done) {
    name_thread("x11-grab");
    std::string error;
    auto x = XConn::open(error);
    if (!x) return part_done(error);
    Grabber grabber(std::move(x));
    StreamConfiguration config;
    std::shared_ptr<DispatchQueue> queue;
    std::shared_ptr<StreamOutput> output;
    {
      // start_capture holds this mutex while it launches the parts, so the thread gets past this
      // point only after that call is done.
      std::lock_guard lock(core->mutex);
      config = core->config;
      queue = core->screen.queue;
      output = core->screen.output;
    }
    auto pool = std::make_shared<BufferPool>(config.queue_depth);
    auto interval = std::chrono::nanoseconds(0);
    if (config.min_frame_interval_timescale > 0) {
      // Multiplying first keeps the precision: 1/60 s becomes 1,000,000,000 / 60 = 16,666,666 ns.
      // A timescale of 0 leaves the interval at 0, which also turns damage tracking off below.
      interval = std::chrono::nanoseconds(config.min_frame_interval_value * 1000000000LL /
                                          config.min_frame_interval_timescale);
    }
    // The start counts as successful once the connection stands, before the first frame has been
    // grabbed.
    part_done(std::nullopt);

    std::vector<uint8_t> scratch;
    const bool damage = interval.count() > 0 && grabber.watch_damage();
    FrameGrid grid(interval, Clock::now());
    while (!core->stopping.load()) {
      for (;;) {
        // Must come before the wait. Reading the replies of the last grab may have pulled events
        // into xcb's own queue, where polling the socket would not notice them.
        if (damage && grabber.take_changes()) grid.changed(Clock::now());
        const auto now = Clock::now();
        if (now >= grid.next() || core->stopping.load()) break;
        const auto wait = grid.next() - now;
        const auto secs = std::chrono::duration_cast<std::chrono::seconds>(wait);
        // timespec wants less than a whole second in its nanoseconds, so 1.5 s is split into 1 and
        // 500,000,000.
        const timespec timeout{secs.count(), long(std::chrono::nanoseconds(wait - secs).count())};
        // poll ignores a negative descriptor, which is how the X connection is left out when
        // damage is not watched.
        pollfd fds[2] = {{core->wake_fd, POLLIN, 0}, {damage ? grabber.fd() : -1, POLLIN, 0}};
        ::ppoll(fds, 2, &timeout, nullptr);
        uint64_t drained = 0;
        // Reading resets the eventfd; left as it is, it would make every later poll return at
        // once. It is non-blocking, so the loop ends as soon as nothing is left.
        while (::read(core->wake_fd, &drained, sizeof drained) > 0) {
        }
      }
      if (core->stopping.load()) break;
      // Done before the grab, so a frame that is skipped by a `continue` below goes back to
      // waiting with the grid already advanced.
      grid.advance(Clock::now());
      std::shared_ptr<const ContentFilter> filter;
      {
        std::lock_guard lock(core->mutex);
        // Copying the pointer keeps this filter alive through the frame, even if
        // update_content_filter replaces it meanwhile, and the mutex is not held during the grab.
        filter = core->filter;
      }
      if (!filter) continue;
      Grab g;
      GrabResult r = grabber.grab(*filter, config.shows_cursor, g);
      if (r == GrabResult::Gone) {
        core->notify_stopped(filter->kind == ContentFilter::Kind::Window
                                 ? "The captured window is no longer available"
                                 : "The captured display is no longer available");
        break;
      }
      if (r != GrabResult::Ok) continue;
      uint32_t stride = 0;
      const uint8_t* pixels =
          scale_to(g, config.width ? config.width : g.width, config.height ? config.height : g.height, scratch, stride);
      auto image = to_nv12(pixels, stride, config.width ? config.width : g.width,
                           config.height ? config.height : g.height, *pool);
      if (!image) continue;  // every buffer is still in use: this frame is dropped
      SampleBuffer sample;
      sample.attachments = std::vector<FrameInfo>{FrameInfo{kFrameStatusComplete}};
      sample.image = std::move(image);
      // The queued task keeps the image, and with it a pool buffer, until it has run. A slow
      // output therefore uses up the pool, and further frames are dropped instead of piling up.
      queue->post(
          [output, sample = std::move(sample)] { output->did_output_sample_buffer(sample, OutputType::Screen); });
    }
  }

  // Ends both parts and returns once they are finished. Calling it again is harmless, as there is
  // no thread to join and no recorder left.
  static void halt_core(Core& core) {
    std::lock_guard halt(core.halt_mutex);
    // Set before the wake: in the other order the thread could wake, see no stop and go back to
    // sleep until its timeout.
    core.stopping = true;
    core.wake();
    if (core.grabber.joinable()) {
      if (core.grabber.get_id() == std::this_thread::get_id()) {
        // A stop notice runs on the grabbing thread, and its receiver may drop the last reference
        // to the stream there. A thread cannot join itself, so it is let go; it holds its own
        // reference to the Core.
        core.grabber.detach();
      } else {
        core.grabber.join();
      }
    }
    if (core.recorder) {
      // By the recorder's contract no callback runs once this returns, so it can be destroyed
      // next.
      core.recorder->stop();
      core.recorder.reset();
    }
  }

  void halt() { halt_core(*core_); }

  std::shared_ptr<Core> core_;
};

// Keeps no state: content queries and screenshots each open a connection of their own on a
// background thread and close it when done.
class X11ScreenCapture final : public ScreenCapture {
 public:
  void get_shareable_content(bool exclude_desktop_windows, bool on_screen_windows_only,
                             ContentHandler handler) override {
    background::post([exclude_desktop_windows, on_screen_windows_only, handler = std::move(handler)] {
      std::string error;
      auto x = XConn::open(error);
      if (!x) return handler(nullptr, error);
      handler(std::make_shared<ShareableContent>(query_content(*x, exclude_desktop_windows, on_screen_windows_only)),
              std::nullopt);
    });
  }

  std::shared_ptr<ContentFilter> make_display_filter(const Display& display) override {
    auto f = std::make_shared<ContentFilter>();
    f->kind = ContentFilter::Kind::Display;
    f->id = display.display_id;
    // Only the size is passed on, with the origin at 0. It is a snapshot for the caller; the grab
    // looks up the current area by id each time, so later moves and resizes are still followed.
    f->content_rect = {0, 0, static_cast<double>(display.width), static_cast<double>(display.height)};
    f->point_pixel_scale = 1.0f;
    return f;
  }

  std::shared_ptr<ContentFilter> make_window_filter(const Window& window) override {
    auto f = std::make_shared<ContentFilter>();
    f->kind = ContentFilter::Kind::Window;
    f->id = window.window_id;
    f->content_rect = {0, 0, window.frame.width, window.frame.height};
    f->point_pixel_scale = 1.0f;
    return f;
  }

  bool filter_reports_content_size() const override { return true; }
  bool screenshots_available() const override { return true; }

  std::shared_ptr<Stream> make_stream(std::shared_ptr<const ContentFilter> filter,
                                      const StreamConfiguration& configuration,
                                      std::weak_ptr<StreamOutput> delegate) override {
    return std::make_shared<X11Stream>(std::move(filter), configuration, std::move(delegate));
  }

  void capture_image(std::shared_ptr<const ContentFilter> filter, const StreamConfiguration& configuration,
                     ImageHandler handler) override {
    background::post([filter = std::move(filter), configuration, handler = std::move(handler)] {
      std::string error;
      auto x = XConn::open(error);
      if (!x) return handler(nullptr, error);
      Grabber grabber(std::move(x));
      Grab g;
      GrabResult r = grabber.grab(*filter, configuration.shows_cursor, g);
      if (r == GrabResult::Gone) {
        return handler(nullptr, std::string(filter->kind == ContentFilter::Kind::Window
                                                ? "The captured window is no longer available"
                                                : "The captured display is no longer available"));
      }
      // A single picture cannot wait for a better moment, so what a stream treats as a skipped
      // frame is an error here.
      if (r != GrabResult::Ok) return handler(nullptr, std::string("The content is not on screen"));
      uint32_t width = configuration.width ? configuration.width : g.width;
      uint32_t height = configuration.height ? configuration.height : g.height;
      std::vector<uint8_t> scratch;
      uint32_t stride = 0;
      // The result lies in the Grabber's memory or in `scratch`, both gone when this task ends,
      // hence the copy into the Image below.
      const uint8_t* pixels = scale_to(g, width, height, scratch, stride);
      auto image = std::make_shared<Image>();
      image->width = width;
      image->height = height;
      image->stride = width * 4;
      image->bgrx.resize(static_cast<size_t>(image->stride) * height);
      for (uint32_t y = 0; y < height; ++y) {
        // Copied row by row because source and image each have a stride of their own.
        std::memcpy(image->bgrx.data() + y * image->stride, pixels + static_cast<size_t>(y) * stride, image->stride);
      }
      handler(std::move(image), std::nullopt);
    });
  }
};

}  // namespace

std::shared_ptr<ScreenCapture> make_x11_screen_capture() { return std::make_shared<X11ScreenCapture>(); }

}  // namespace app_lib::platform
