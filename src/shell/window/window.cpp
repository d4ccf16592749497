#include "shell/window/window.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include "framework/log.hpp"
#include "framework/plugins/plugins.hpp"

namespace app_lib::shell::window {

namespace {
constexpr std::string_view kTarget = "app_lib::shell::window";
}

struct Debouncer::Impl {
  std::chrono::nanoseconds quiet;
  Fire fire;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<framework::AppHandle*> queue;
  bool closed = false;
  std::thread thread;

  void loop() {
    std::unique_lock lock(mu);
    for (;;) {
      cv.wait(lock, [&] { return closed || !queue.empty(); });
      if (queue.empty()) return;  // closed
      framework::AppHandle* held = queue.back();
      queue.clear();
      for (;;) {
        auto deadline = std::chrono::steady_clock::now() + quiet;
        bool more = cv.wait_until(lock, deadline, [&] { return closed || !queue.empty(); });
        if (more && !queue.empty()) {
          held = queue.back();
          queue.clear();
          continue;
        }
        break;
      }
      lock.unlock();
      fire(*held);
      lock.lock();
      if (closed && queue.empty()) return;
    }
  }
};

Debouncer::Debouncer(std::chrono::nanoseconds quiet, Fire fire) : impl_(std::make_unique<Impl>()) {
  impl_->quiet = quiet;
  impl_->fire = std::move(fire);
  impl_->thread = std::thread([impl = impl_.get()] { impl->loop(); });
}

Debouncer::~Debouncer() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->closed = true;
  }
  impl_->cv.notify_all();
  if (impl_->thread.joinable()) impl_->thread.join();
}

void Debouncer::poke(framework::AppHandle& app) {
  {
    std::lock_guard lock(impl_->mu);
    impl_->queue.push_back(&app);
  }
  impl_->cv.notify_all();
}

void save_task(framework::AppHandle& app) {
  auto w = app.window("main");
  if (!w) return;
  if (w->is_minimized() || w->is_fullscreen()) return;
  (void)framework::plugins::save_window_state(app);
}

namespace {
// One process-wide save thread, made on the first move or resize and ended by
// stop_window_state_saves at exit; process-wide because the window events
// that poke it reach a plain function with only the application handle. Not destroyed with the statics: a save
// still pending then would reach an application that is already gone.
std::mutex g_saver_mu;
Debouncer* g_saver = nullptr;
bool g_saver_stopped = false;
}  // namespace

void schedule_window_state_save(framework::AppHandle& app) {
  std::lock_guard lock(g_saver_mu);
  if (g_saver_stopped) return;
  if (!g_saver)
    g_saver = new Debouncer(std::chrono::seconds(1),
                            [](framework::AppHandle& a) { a.run_on_main_thread([&a] { save_task(a); }); });
  g_saver->poke(app);
}

void stop_window_state_saves() {
  std::unique_ptr<Debouncer> saver;
  {
    std::lock_guard lock(g_saver_mu);
    g_saver_stopped = true;
    saver.reset(std::exchange(g_saver, nullptr));
  }
  // Closing fires a pending save at once (posted to the main thread, where the
  // exit's own save has already run) and joins the thread.
}

void show_main(framework::AppHandle& app) {
  auto w = app.window("main");
  if (!w) return;
  w->show();
  w->unminimize();
  w->set_focus();
  (void)app.emit("window-visibility-changed", nullptr);
}

void set_close_to_tray(bool enabled) {
  CLOSE_TO_TRAY.store(enabled, std::memory_order_relaxed);
  framework::log::info(kTarget, std::string("[Window] close button ") + (enabled ? "hides to tray" : "quits"));
}

void on_window_event(framework::AppHandle& app, const framework::WindowEvent& event) {
  using Kind = framework::WindowEvent::Kind;
  switch (event.kind) {
    case Kind::Moved:
    case Kind::Resized: schedule_window_state_save(app); return;
    case Kind::CloseRequested: {
      (void)framework::plugins::save_window_state(app);
      if (CLOSE_TO_TRAY.load(std::memory_order_relaxed) && TRAY_ALIVE.load()) {
        if (auto w = app.window(event.label)) w->hide();
        if (event.prevent_close) event.prevent_close();
        (void)app.emit("window-visibility-changed", nullptr);
        return;
      }
      framework::log::info(kTarget, "[Exit] window closed — quitting");
      return;
    }
    default: return;
  }
}

}  // namespace app_lib::shell::window
