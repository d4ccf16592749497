// The window's own close / minimize / zoom buttons placed where the page's
// header expects them, and put back after every resize and after leaving full
// screen. Geometry follows the bottom-left-origin convention of the page's
// layout contract: y grows upwards, frames are (x, y, width, height).
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <utility>

#include "framework/framework.hpp"

class QWidget;

namespace app_lib::shell::title_bar {

struct Frame {
  double x = 0, y = 0, width = 0, height = 0;
};

enum Button { Close = 0, Minimize = 1, Zoom = 2 };

// One window's buttons and the view that holds them.
class Surface {
 public:
  virtual ~Surface() = default;
  virtual bool fullscreen() const = 0;
  virtual std::optional<Frame> button(Button b) const = 0;
  virtual std::optional<Frame> container() const = 0;  // superview of the buttons' superview
  virtual double window_height() const = 0;
  virtual void set_container(const Frame& f) = 0;
  virtual void set_button_origin(Button b, double x, double y) = 0;
};

struct Placement {
  double x = 0, center_y = 0;
};

// The one placement of the process's window buttons: set by the placing
// command on any thread and re-applied by the window's event filter after each
// resize; OBSERVING keeps that filter to one.
inline std::mutex PLACEMENT_MU;
inline std::optional<Placement> PLACEMENT;
inline std::atomic<bool> OBSERVING{false};

// Places the buttons; answers where they end, or nothing when they are left
// to the system (full screen, missing buttons or container).
std::optional<double> apply(Surface& s, double x, double center_y);

// The Qt surface of a window: the window's own buttons when it draws its own
// title bar (frameless); none for a window the window manager decorates.
std::unique_ptr<Surface> surface_for(QWidget* window);

// Installs, once per process, the re-apply on resize and on leaving full screen.
void observe_retiling(QWidget* window);

// The command body: stores the placement, applies it on the main thread and
// waits for the answer. JSON number (null when not finite) or null.
framework::Result<framework::Json> place_traffic_lights(framework::AppHandle& app,
                                                        std::shared_ptr<framework::WindowHandle> window, double x,
                                                        double center_y);

}  // namespace app_lib::shell::title_bar
