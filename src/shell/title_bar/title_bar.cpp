/*
 * Adds three window buttons to a frameless window as child widgets and moves them to a stored
 * position. place_traffic_lights records the position, then on the main thread wraps the window in
 * a Surface, installs the event filter and runs apply. The filter later reads the same stored
 * position under PLACEMENT_MU and runs apply again. apply works only in bottom-left coordinates
 * through the Surface interface; QtSurface converts them to Qt's top-left ones.
 */
#include "shell/title_bar/title_bar.hpp"

#include <cmath>
#include <future>

#include <QEvent>
#include <QPointer>
#include <QRegion>
#include <QToolButton>
#include <QWidget>
#include <QWindowStateChangeEvent>

#include "framework/log.hpp"

namespace app_lib::shell::title_bar {

namespace {

constexpr std::string_view kTarget = "app_lib::shell::title_bar";
const char* const kContainerName = "tolva-title-buttons";
const char* const kButtonNames[3] = {"tolva-close", "tolva-minimize", "tolva-zoom"};

// Default layout of the buttons before the first placement.
constexpr int kButtonWidth = 14, kButtonHeight = 16, kPitch = 20, kFirstX = 7, kBarHeight = 28;

// Each widget is parented to the one above it (window, box, strip, buttons), so Qt deletes them
// all with the window. The object names matter: they are how a later QtSurface finds these widgets
// again.
QWidget* make_buttons(QWidget* window) {
  auto* box = new QWidget(window);
  box->setObjectName(kContainerName);
  box->setGeometry(0, 0, window->width(), kBarHeight);
  auto* strip = new QWidget(box);  // the buttons' own superview
  strip->setObjectName("tolva-title-strip");
  strip->setGeometry(0, 0, window->width(), kBarHeight);
  const char* colours[3] = {"#ff5f57", "#febc2e", "#28c840"};
  for (int i = 0; i < 3; ++i) {
    auto* b = new QToolButton(strip);
    b->setObjectName(kButtonNames[i]);
    b->setFocusPolicy(Qt::NoFocus);
    b->setStyleSheet(
        QString("QToolButton{border:none;border-radius:6px;margin:2px 1px;background:%1}").arg(colours[i]));
    // With the default constants the buttons start at x = 7, 27 and 47, and at y = (28 - 16) / 2 =
    // 6.
    b->setGeometry(kFirstX + i * kPitch, (kBarHeight - kButtonHeight) / 2, kButtonWidth, kButtonHeight);
    // The slot holds the window through a QPointer, which reads null once the window is destroyed;
    // using the button as context ends the connection with the button.
    QPointer<QWidget> w(window);
    QObject::connect(b, &QToolButton::clicked, b, [w, i] {
      if (!w) return;
      if (i == Close)
        w->close();
      else if (i == Minimize)
        w->showMinimized();
      else
        w->isMaximized() ? w->showNormal() : w->showMaximized();
    });
  }
  // A child added to a window that is already visible stays hidden until it is shown, and raise
  // puts it above its sibling widgets.
  box->show();
  box->raise();
  return box;
}

// Qt's origin is top-left with y down; frames here are bottom-left with y up.
class QtSurface : public Surface {
 public:
  // Surfaces are short-lived and built for each placement, so an existing box is looked up first;
  // without that, every resize would stack another set of buttons.
  explicit QtSurface(QWidget* window) : window_(window) {
    box_ = window->findChild<QWidget*>(kContainerName, Qt::FindDirectChildrenOnly);
    if (!box_) box_ = make_buttons(window);
    strip_ = box_->findChild<QWidget*>("tolva-title-strip");
    for (int i = 0; i < 3; ++i) buttons_[i] = strip_ ? strip_->findChild<QToolButton*>(kButtonNames[i]) : nullptr;
  }

  bool fullscreen() const override { return window_->isFullScreen(); }
  std::optional<Frame> button(Button b) const override {
    QWidget* w = buttons_[b];
    if (!w || !strip_) return std::nullopt;
    const QRect r = w->geometry();
    // Flips y within the strip: a strip 28 high with a button at top 6 and height 16 gives y = 28
    // - 6 - 16 = 6.
    return Frame{double(r.x()), double(strip_->height() - r.y() - r.height()), double(r.width()), double(r.height())};
  }
  std::optional<Frame> container() const override {
    if (!box_ || !strip_) return std::nullopt;
    const QRect r = box_->geometry();
    // The box is flipped against the window's height, not the strip's: in a window 600 high, a box
    // at top 0 and 28 high has y = 572.
    return Frame{double(r.x()), window_height() - r.y() - r.height(), double(r.width()), double(r.height())};
  }
  double window_height() const override { return window_->height(); }
  void set_container(const Frame& f) override {
    const int h = int(std::lround(f.height));
    const int top = int(std::lround(window_height() - f.y - f.height));
    box_->setGeometry(int(std::lround(f.x)), top, int(std::lround(f.width)), h);
    // The strip must follow the box's height, because set_button_origin measures from it;
    // set_container therefore has to run before the buttons are moved.
    strip_->setGeometry(0, 0, box_->width(), h);
    box_->raise();
  }
  // The button must exist: apply calls this only after button() has returned a frame for all
  // three.
  void set_button_origin(Button b, double x, double y) override {
    QWidget* w = buttons_[b];
    const int top = int(std::lround(strip_->height() - y - w->height()));
    w->move(int(std::lround(x)), top);
    // Only the buttons take clicks; the rest of the strip belongs to the page.
    QRegion mask;
    for (QWidget* bw : buttons_)
      if (bw) mask += bw->geometry();
    // The mask is rebuilt from all the buttons on each move, so the area a button has left is
    // dropped. Strip coordinates serve as box coordinates because the strip sits at the box's
    // origin.
    box_->setMask(mask);
  }

 private:
  QWidget* window_;
  QWidget* box_ = nullptr;
  QWidget* strip_ = nullptr;
  QWidget* buttons_[3] = {nullptr, nullptr, nullptr};
};

class Retiler : public QObject {
 public:
  explicit Retiler(QWidget* window) : QObject(window), window_(window) {}

 protected:
  bool eventFilter(QObject* obj, QEvent* ev) override {
    if (obj == window_ &&
        (ev->type() == QEvent::Resize || (ev->type() == QEvent::WindowStateChange && left_fullscreen(ev)))) {
      std::optional<Placement> p;
      {
        // The placement is copied out so that the lock is not held while widgets are moved.
        std::lock_guard lock(PLACEMENT_MU);
        p = PLACEMENT;
      }
      if (p)
        if (auto s = surface_for(window_)) (void)apply(*s, p->x, p->center_y);
    }
    // Returning false lets the window handle the event as usual.
    return false;
  }

 private:
  bool left_fullscreen(QEvent* ev) const {
    // This cast is valid only because eventFilter has already checked for WindowStateChange.
    auto* e = static_cast<QWindowStateChangeEvent*>(ev);
    return (e->oldState() & Qt::WindowFullScreen) && !window_->isFullScreen();
  }
  QWidget* window_;
};

}  // namespace

// Example with the default buttons, a window 600 high, x = 20 and center_y = 20: the container
// becomes 40 high at y = 560, the buttons go to x = 20, 40 and 60 at y = 20 - 8 = 12, and the
// answer is 60 + 16 = 76.
std::optional<double> apply(Surface& s, double x, double center_y) {
  if (s.fullscreen()) return std::nullopt;
  auto close = s.button(Close), mini = s.button(Minimize), zoom = s.button(Zoom);
  if (!close || !mini || !zoom) return std::nullopt;
  // The spacing comes from the buttons' present positions, so it must be read before they move;
  // moving all three by the same rule keeps it for the next call.
  const double spacing = mini->x - close->x;
  const double button_h = close->height;
  auto box = s.container();
  if (!box) return std::nullopt;
  const double t = s.window_height();
  const double twice = 2 * center_y;
  // Twice the centre puts center_y in the middle of the container, but never lower than a button:
  // a centre of 5 gives 16, not 10.
  const double h = std::isnan(twice) ? button_h : std::max(button_h, twice);
  s.set_container(Frame{box->x, t - h, box->width, h});
  const double y0 = center_y - button_h / 2;
  s.set_button_origin(Close, x, y0);
  s.set_button_origin(Minimize, x + spacing, y0);
  s.set_button_origin(Zoom, x + 2 * spacing, y0);
  return x + 2 * spacing + button_h;
}

// Building the surface may create widgets, so call this on the main thread.
std::unique_ptr<Surface> surface_for(QWidget* window) {
  if (!window || !(window->windowFlags() & Qt::FramelessWindowHint)) return nullptr;
  return std::make_unique<QtSurface>(window);
}

// The exchange tests and sets in one step, so two callers cannot both install a filter. The filter
// belongs to the window and goes with it.
void observe_retiling(QWidget* window) {
  if (OBSERVING.exchange(true)) return;
  window->installEventFilter(new Retiler(window));
}

framework::Result<framework::Json> place_traffic_lights(framework::AppHandle& app,
                                                        std::shared_ptr<framework::WindowHandle> window, double x,
                                                        double center_y) {
  {
    // Stored before anything is applied, so a placement asked for in full screen, where apply
    // declines, takes effect when the window leaves it.
    std::lock_guard lock(PLACEMENT_MU);
    PLACEMENT = Placement{x, center_y};
  }
  auto answer = std::make_shared<std::promise<std::optional<double>>>();
  auto fut = answer->get_future();
  // Widgets may only be touched on the GUI thread. Both branches set the answer, since the caller
  // blocks on it.
  app.run_on_main_thread([answer, window, x, center_y] {
    auto* widget = window ? static_cast<QWidget*>(window->native()) : nullptr;
    auto s = surface_for(widget);
    if (!s) {
      answer->set_value(std::nullopt);
      return;
    }
    observe_retiling(widget);
    answer->set_value(apply(*s, x, center_y));
  });
  std::optional<double> end;
  try {
    end = fut.get();
  } catch (const std::future_error&) {
    return framework::make_error("receiving on a closed channel");
  }
  // Buttons left alone are a normal outcome, so the page gets null and not an error.
  if (!end) {
    framework::log::debug(kTarget, "[Chrome] traffic lights left to AppKit (fullscreen or no buttons)");
    return framework::Json(nullptr);
  }
  framework::log::logf(framework::log::Level::Debug, kTarget,
                       "[Chrome] traffic lights at x={} centred {}pt, ending at {}pt", x, center_y, *end);
  // JSON has no form for NaN or infinity.
  return std::isfinite(*end) ? framework::Json(*end) : framework::Json(nullptr);
}

}  // namespace app_lib::shell::title_bar
