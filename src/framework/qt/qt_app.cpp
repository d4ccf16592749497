/*
 * Runs a desktop application whose windows are Qt WebEngine views showing pages served from an
 * asset table under a custom URL scheme. Builder::build prepares the process-wide Qt state, then
 * creates a QtApp, whose init() sets up the plugins, the raw endpoint, the shared web profile and
 * the windows, in that order; run() then shows the windows and enters the event loop. A page call
 * arrives through Bridge or the raw endpoint, is dispatched on the main thread to a plugin or the
 * command table, and is answered through its resolver. Work from other threads reaches the widgets
 * as queued calls holding weak pointers, so a window that has gone is skipped.
 */
#include "framework/qt/qt_app.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <random>
#include <thread>

#include <QApplication>
#include <QBuffer>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QPointer>
#include <QProcess>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QScreen>
#include <QStandardPaths>
#include <QThread>
#include <QThreadPool>
#include <QTimer>
#include <QWebChannel>
#include <QWebEngineFullScreenRequest>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineSettings>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>
#include <QWindow>

#include <openssl/rand.h>

#include "framework/permissions.hpp"
#include "framework/raw_endpoint.hpp"
#include "framework/webview_flags.hpp"
#include "framework/plugins/plugins.hpp"

// Resources of a static library must be registered by hand.
static void init_framework_resources() { Q_INIT_RESOURCE(resources); }

namespace framework::qt {

namespace {

QString to_q(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }
std::string from_q(const QString& s) { return s.toStdString(); }

// An unset, empty or relative value gives the fallback, so a relative path in the environment
// can't make the directories depend on where the process was started.
std::filesystem::path env_dir(const char* var, const std::filesystem::path& fallback) {
  const char* v = std::getenv(var);
  if (v && *v && std::filesystem::path(v).is_absolute()) return v;
  return fallback;
}

// Without HOME the temporary directory stands in, so the paths built on top of it in init() still
// have a base.
std::filesystem::path home_dir() {
  const char* h = std::getenv("HOME");
  return h && *h ? std::filesystem::path(h) : std::filesystem::temp_directory_path();
}

// Turns 24 random bytes into 48 hex digits, high half first: the byte 0xAF becomes "af". Hex needs
// no escaping when page_scripts() pastes it into JavaScript. RAND_bytes reports success only with
// 1; otherwise the system's random device fills the buffer.
std::string random_secret() {
  unsigned char buf[24];
  if (RAND_bytes(buf, sizeof buf) != 1) {
    std::random_device rd;
    for (auto& b : buf) b = static_cast<unsigned char>(rd());
  }
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char b : buf) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

// The web channel carries JSON values, so bytes cross to the page as base64 text, sent with a flag
// that marks them as raw.
QString base64(const Bytes& bytes) {
  return QString::fromLatin1(
      QByteArray(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(bytes.size())).toBase64());
}

}  // namespace

bool open_external(const std::string& url) { return QDesktopServices::openUrl(QUrl(to_q(url))); }

// ------------------------------------------------------------------ QtApp

class QtWindowHandle;

// Owns the profile, the plugins, the thread pools and the raw endpoint, and acts as both the
// application and the handle given to plugins and commands. Widgets are touched through events
// posted to qApp, which run in the order they were posted.
class QtApp final : public Application, public AppHandle {
 public:
  // Construct it on the main thread: the id recorded here is what on_main_thread() compares with
  // later. The async pool has at least two threads even where one core is reported, so one long
  // task doesn't hold up the rest; idle blocking threads end after ten seconds.
  QtApp(Context context, Builder::Parts parts) : ctx_(std::move(context)), parts_(std::move(parts)) {
    async_.setMaxThreadCount(std::max(2, QThread::idealThreadCount()));
    blocking_.setMaxThreadCount(64);
    blocking_.setExpiryTimeout(10000);
    main_thread_ = std::this_thread::get_id();
    secret_ = random_secret();
  }

  ~QtApp() override {
    // Raw calls still in flight are cut here: their commands can no longer
    // reach the main thread.
    raw_.reset();
    // Up to two seconds for each pool, while the windows, the profile and the plugins that tasks
    // may use still exist.
    async_.waitForDone(2000);
    blocking_.waitForDone(2000);
    for (auto& w : windows_)
      if (w) delete w.data();
    // The profile goes after its pages, as the engine requires. Its end
    // starts writing out what the page stored last; end_toolkit() waits for
    // that write.
    delete profile_;
    profile_ = nullptr;
    // Plugins go last: the single-instance name is released here.
    parts_.plugins.clear();
  }

  Result<void> init();

  // ---- Application
  AppHandle& handle() override { return *this; }
  int run(RunEventHandler handler) override;

  // ---- AppHandle
  Result<void> emit(std::string_view event, const Json& payload) override {
    // The live windows are collected under the lock and posted to after it is released. Success
    // means the event was queued: a window destroyed before its turn is skipped silently. With no
    // window left the caller gets an error at once.
    std::vector<QPointer<AppWindow>> targets;
    {
      std::lock_guard lock(mu_);
      for (auto& w : windows_)
        if (w) targets.push_back(w);
    }
    if (targets.empty()) return make_error("no web view to emit to");
    // Strings with invalid UTF-8 get replacement characters here; the default dump mode would
    // throw instead.
    QString name = to_q(event), body = to_q(payload.dump(-1, ' ', false, Json::error_handler_t::replace));
    for (auto& w : targets) {
      QMetaObject::invokeMethod(
          qApp,
          [w, name, body] {
            if (w && w->bridge()) Q_EMIT w->bridge()->event(name, body);
          },
          Qt::QueuedConnection);
    }
    return {};
  }

  Result<void> send_channel(std::uint32_t id, const Json& message) override {
    return send_channel_impl(id, to_q(message.dump(-1, ' ', false, Json::error_handler_t::replace)), false);
  }
  Result<void> send_channel_bytes(std::uint32_t id, Bytes bytes) override {
    return send_channel_impl(id, base64(bytes), true);
  }

  void request_exit(int code) override { post_exit_request(code); }
  void request_restart() override { post_exit_request(kRestartExitCode); }

  // Queued even when called from the main thread, so the task runs after the current handler
  // returns and not inside this call.
  void run_on_main_thread(std::function<void()> task) override {
    QMetaObject::invokeMethod(qApp, std::move(task), Qt::QueuedConnection);
  }
  bool on_main_thread() const override { return std::this_thread::get_id() == main_thread_; }
  // Tasks beyond the pool's thread limit wait in its queue, so work that sleeps or waits belongs
  // in spawn_blocking, whose limit is 64.
  void spawn(std::function<void()> task) override { async_.start(std::move(task)); }
  void spawn_blocking(std::function<void()> task) override { blocking_.start(std::move(task)); }
  std::shared_ptr<WindowHandle> window(std::string_view label) override;
  const Context& context() const override { return ctx_; }
  Paths paths() const override { return paths_; }
  StateRegistry& state() override { return *parts_.state; }

  // ---- used by the Qt classes
  void dispatch(Invoke invoke);
  void on_window_event(const WindowEvent& ev) {
    if (parts_.window_event) parts_.window_event(*this, ev);
  }
  void window_destroyed(const std::string& label);
  const std::string& raw_url() const { return raw_url_; }
  const std::string& secret() const { return secret_; }

 private:
  // A channel message goes to one window, the first live one in creation order, unlike emit(),
  // which goes to all of them. The raw flag tells the page that the payload is base64 and not
  // JSON.
  Result<void> send_channel_impl(std::uint32_t id, QString payload, bool raw) {
    QPointer<AppWindow> target;
    {
      std::lock_guard lock(mu_);
      for (auto& w : windows_)
        if (w) {
          target = w;
          break;
        }
    }
    if (!target) return make_error("no web view for the channel");
    QMetaObject::invokeMethod(
        qApp,
        [target, id, payload, raw] {
          if (target && target->bridge()) Q_EMIT target->bridge()->channelMessage(static_cast<int>(id), payload, raw);
        },
        Qt::QueuedConnection);
    return {};
  }

  // Queued, so a command asking to exit can finish before the handling starts. An empty code means
  // that the last window closed; a number means that code asked for it.
  void post_exit_request(std::optional<int> code) {
    QMetaObject::invokeMethod(
        qApp, [this, code] { handle_exit_request(code); }, Qt::QueuedConnection);
  }
  void handle_exit_request(std::optional<int> code);
  // Plugins see an event before the application's handler does. The handler is empty until run()
  // stores it, so anything delivered earlier reaches plugins only.
  void deliver(const RunEvent& ev) {
    for (auto& p : parts_.plugins) p->on_run_event(*this, ev);
    if (run_handler_) run_handler_(*this, ev);
  }
  Result<void> start_raw_endpoint();
  void create_window(const WindowConfig& cfg);
  std::string page_scripts() const;

  Context ctx_;
  Builder::Parts parts_;
  Paths paths_;
  RunEventHandler run_handler_;
  QThreadPool async_;
  QThreadPool blocking_;
  std::thread::id main_thread_;
  // Guards windows_. It isn't recursive, so it must be released before calling handlers, plugins
  // or widget methods that could come back to window() or emit().
  std::mutex mu_;
  // Entries aren't removed when a window dies; its QPointer turns null, so loops over the list
  // test each entry.
  std::vector<QPointer<AppWindow>> windows_;
  QWebEngineProfile* profile_ = nullptr;
  std::unique_ptr<RawEndpoint> raw_;
  // Set by start_raw_endpoint() and pasted into the page script, so the endpoint has to be running
  // before page_scripts() is called.
  std::string raw_url_;
  std::string secret_;
  // Set once the exit is decided. It keeps a second request, or Qt's own quit signal, from
  // delivering the Exit event again.
  bool exiting_ = false;
  int exit_code_ = 0;
};

// A weak handle: it doesn't keep the window alive. Once the window is gone actions do nothing,
// state queries answer false and the label is empty. The QtApp pointer isn't weak, so a handle
// must not be used after the application object.
class QtWindowHandle final : public WindowHandle {
 public:
  explicit QtWindowHandle(QPointer<AppWindow> w, QtApp* app) : w_(std::move(w)), app_(app) {}
  std::string label() const override { return w_ ? w_->config().label : std::string(); }
  void show() override {
    on_main([](AppWindow* w) { w->show(); });
  }
  void hide() override {
    on_main([](AppWindow* w) { w->hide(); });
  }
  void unminimize() override {
    // Clears only the minimized bit, so a window that was maximized before comes back maximized.
    on_main([](AppWindow* w) { w->setWindowState(w->windowState() & ~Qt::WindowMinimized); });
  }
  void set_focus() override {
    on_main([](AppWindow* w) {
      w->raise();
      w->activateWindow();
    });
  }
  void close() override {
    on_main([](AppWindow* w) { w->close(); });
  }
  bool is_visible() const override {
    return read([](AppWindow* w) { return w->isVisible(); });
  }
  bool is_minimized() const override {
    return read([](AppWindow* w) { return w->isMinimized(); });
  }
  bool is_maximized() const override {
    return read([](AppWindow* w) { return w->isMaximized(); });
  }
  bool is_fullscreen() const override {
    return read([](AppWindow* w) { return w->isFullScreen(); });
  }
  void minimize() override {
    on_main([](AppWindow* w) { w->showMinimized(); });
  }
  void maximize() override {
    on_main([](AppWindow* w) { w->showMaximized(); });
  }
  void unmaximize() override {
    on_main([](AppWindow* w) { w->showNormal(); });
  }
  void set_fullscreen(bool on) override {
    on_main([on](AppWindow* w) {
      if (on)
        w->showFullScreen();
      else if (w->isFullScreen())
        w->showNormal();
    });
  }
  void start_dragging() override {
    on_main([](AppWindow* w) {
      // The native window exists only once the widget has been shown or otherwise created; before
      // that there is nothing to drag.
      if (w->windowHandle()) w->windowHandle()->startSystemMove();
    });
  }
  void set_zoom(double factor) override {
    on_main([factor](AppWindow* w) { w->setZoomFactor(factor); });
  }
  Geometry geometry() const override {
    Geometry g;
    if (!w_) return g;
    // While maximized, the size to return to is reported instead of the screen-filling one. A
    // window of 1200 by 800 that is then maximized still gives 1200 by 800, with maximized set,
    // which set_geometry() can restore later.
    auto r = w_->isMaximized() ? w_->normalGeometry() : w_->geometry();
    g.x = r.x();
    g.y = r.y();
    g.width = r.width();
    g.height = r.height();
    g.maximized = w_->isMaximized();
    return g;
  }
  void set_geometry(const Geometry& g) override {
    on_main([g](AppWindow* w) {
      // The normal geometry goes first and the maximized bit second, so that a later unmaximize
      // has this size to go back to.
      w->setGeometry(g.x, g.y, g.width, g.height);
      if (g.maximized) w->setWindowState(w->windowState() | Qt::WindowMaximized);
    });
  }
  double scale_factor() const override { return w_ ? w_->devicePixelRatioF() : 1.0; }
  void* native() const override { return w_.data(); }

 private:
  // Acts at once on the main thread, so a caller there sees the effect on return; from elsewhere
  // the action is queued and the caller doesn't wait. The weak pointer is tested when the action
  // runs, since the window may die in between.
  template <typename F>
  void on_main(F f) {
    QPointer<AppWindow> w = w_;
    if (app_->on_main_thread()) {
      if (w) f(w.data());
      return;
    }
    QMetaObject::invokeMethod(
        qApp,
        [w, f] {
          if (w) f(w.data());
        },
        Qt::QueuedConnection);
  }
  // Gets a value from the main thread and waits for it. A blocking queued call made from the main
  // thread to itself would deadlock, hence the direct path. Another thread must not call this
  // while holding a lock that the main thread needs.
  template <typename F>
  bool read(F f) const {
    QPointer<AppWindow> w = w_;
    if (!w) return false;
    if (app_->on_main_thread()) return f(w.data());
    bool out = false;
    QMetaObject::invokeMethod(
        qApp,
        [w, f, &out] {
          // Writing to the caller's local is sound because the caller stays blocked until this has
          // run.
          if (w) out = f(w.data());
        },
        Qt::BlockingQueuedConnection);
    return out;
  }
  QPointer<AppWindow> w_;
  QtApp* app_;
};

// Gives a new handle on every call, so compare windows by label and not by handle. An unknown
// label, or one whose window is gone, gives null.
std::shared_ptr<WindowHandle> QtApp::window(std::string_view label) {
  std::lock_guard lock(mu_);
  for (auto& w : windows_)
    if (w && w->config().label == label) return std::make_shared<QtWindowHandle>(w, this);
  return nullptr;
}

// Runs from the event loop after a close was accepted. The closed window may still be in the list,
// so it is left out by label, and hidden windows don't count: closing "main" while a "settings"
// window is hidden leaves nothing visible and asks to exit.
void QtApp::window_destroyed(const std::string& label) {
  bool any_left = false;
  {
    std::lock_guard lock(mu_);
    for (auto& w : windows_)
      if (w && w->config().label != label && w->isVisible()) any_left = true;
  }
  WindowEvent ev{WindowEvent::Kind::Destroyed, label};
  on_window_event(ev);
  // The last window has closed: the framework asks to exit (without a code).
  if (!any_left) post_exit_request(std::nullopt);
}

// Two steps: ExitRequested may be vetoed by a plugin or the handler, then Exit is delivered and
// the event loop told to stop. A veto leaves exiting_ false, so a later request is asked afresh.
void QtApp::handle_exit_request(std::optional<int> code) {
  if (exiting_) return;
  bool prevented = false;
  RunEvent ev;
  ev.kind = RunEvent::Kind::ExitRequested;
  ev.code = code;
  // The callback refers to a local variable, so it may be called only while the event is being
  // delivered, not stored for later.
  ev.prevent = [&prevented] { prevented = true; };
  deliver(ev);
  if (prevented) return;
  // Set before Exit is delivered, so that a request arriving in the meantime, and aboutToQuit
  // afterwards, find the exit already under way.
  exiting_ = true;
  // An exit caused by closing the last window carries no code and ends with 0.
  exit_code_ = code.value_or(0);
  RunEvent exit_ev;
  exit_ev.kind = RunEvent::Kind::Exit;
  deliver(exit_ev);
  qApp->exit(exit_code_);
}

// Plugin commands go through the permission check for the calling window's label and then to the
// plugin of that name; other commands go straight to the application's command table. A call
// without a window is checked with an empty label.
void QtApp::dispatch(Invoke invoke) {
  invoke.app = this;
  std::string plugin, command;
  if (split_plugin_command(invoke.command, plugin, command)) {
    std::string label = invoke.window ? invoke.window->label() : std::string();
    auto grant = check_permission(ctx_, label, invoke.command);
    if (!grant) {
      invoke.resolver->reject(grant.error());
      return;
    }
    for (auto& p : parts_.plugins) {
      if (p->name() == plugin) {
        // As for the command table: a plugin command that throws fails its
        // own call; the process and later calls go on.
        std::string thrown;
        try {
          // True means that the plugin took the call and the resolver is its concern from then on.
          // False means that it doesn't know the command, and the break leads to the "not found"
          // answer below.
          if (p->handle(command, invoke, *grant.value())) return;
          break;
        } catch (const std::exception& e) {
          thrown = "command " + invoke.command + " failed: " + e.what();
        } catch (...) {
          thrown = "command " + invoke.command + " failed";
        }
        log::error("framework::plugins", thrown);
        invoke.resolver->reject(thrown);
        return;
      }
    }
    invoke.resolver->reject("Command " + invoke.command + " not found");
    return;
  }
  // The name and the resolver are copied first, so the refusal can still be sent whatever the
  // command table did with the invoke object.
  std::string name = invoke.command;
  auto resolver = invoke.resolver;
  if (!parts_.invoke || !parts_.invoke(invoke)) resolver->reject("Command " + name + " not found");
}

// ------------------------------------------------------------------ Bridge

Bridge::Bridge(QtApp* app, QString window_label, QWebEnginePage* page)
    : QObject(page), app_(app), label_(std::move(window_label)), page_(page) {}

// Resolvers may be called from pool threads, while the signal must be emitted on the main thread,
// so the reply is queued. A page closed in the meantime takes its bridge with it, and the reply is
// dropped.
void Bridge::post_reply(int id, bool ok, QString payload, bool raw) {
  QPointer<Bridge> self(this);
  QMetaObject::invokeMethod(
      qApp,
      [self, id, ok, payload, raw] {
        if (self) Q_EMIT self->reply(id, ok, payload, raw);
      },
      Qt::QueuedConnection);
}

// Entry point for calls from the page's script. The id comes back unchanged with the reply, which
// lets the page match answers that arrive out of order.
void Bridge::invoke(int id, const QString& command, const QString& args_json) {
  QPointer<Bridge> self(this);
  auto resolver = std::make_shared<CallbackResolver>([self, id](bool ok, Json value, Bytes raw, bool is_raw) {
    if (!self) return;
    if (is_raw)
      self->post_reply(id, ok, base64(raw), true);
    else
      self->post_reply(id, ok, to_q(value.dump(-1, ' ', false, Json::error_handler_t::replace)), false);
  });
  // Commands come only from the main frame of our own origin.
  const QUrl url = page_->url();
  // Tested on each call, since the page's address can change after the bridge was created. Scheme
  // and host are compared; the path plays no part.
  if (to_q(app_->context().origin()) != url.scheme() + "://" + url.host()) {
    resolver->reject("IPC is not allowed from this origin");
    return;
  }
  Invoke inv;
  inv.command = from_q(command);
  inv.resolver = resolver;
  inv.window = app_->window(from_q(label_));
  inv.body.json_text = args_json.toStdString();
  // Parsing runs without exceptions. Malformed arguments become a null value while json_text keeps
  // the text as sent, so a command still gets called and can judge the input itself.
  auto parsed = Json::parse(inv.body.json_text, nullptr, false);
  inv.body.json = parsed.is_discarded() ? Json() : std::move(parsed);
  app_->dispatch(std::move(inv));
}

// ------------------------------------------------------------------ scheme

SchemeHandler::SchemeHandler(const AssetTable* assets, QString host, QObject* parent)
    : QWebEngineUrlSchemeHandler(parent), assets_(assets), host_(std::move(host)) {
  // Between two and four threads: one core still gives two, sixteen cores give four.
  pool_.setMaxThreadCount(std::clamp(QThread::idealThreadCount(), 2, 4));
  pool_.setExpiryTimeout(5000);
}

// Waits without a time limit, because running workers use this object as the target of their
// answer.
SchemeHandler::~SchemeHandler() { pool_.waitForDone(); }

// Only GET requests for the configured host are served. The job is read here, on the main thread;
// the worker gets a copy of the path and doesn't touch the job itself.
void SchemeHandler::requestStarted(QWebEngineUrlRequestJob* job) {
  const QUrl url = job->requestUrl();
  if (!assets_ || url.host() != host_ || job->requestMethod() != "GET") {
    job->fail(QWebEngineUrlRequestJob::UrlNotFound);
    return;
  }
  // The page asks for its entry and library chunks at once: they are
  // decompressed side by side on worker threads, and answered on the main
  // thread, unless the request was cancelled meanwhile.
  QPointer<QWebEngineUrlRequestJob> target(job);
  // The path stays percent-encoded, so a space reaches the asset table as "%20".
  std::string path = url.path(QUrl::FullyEncoded).toStdString();
  const AssetTable* assets = assets_;
  pool_.start([this, target, path = std::move(path), assets] {
    auto served = std::make_shared<std::optional<ServedAsset>>(assets->serve(path));
    QMetaObject::invokeMethod(
        this,
        [target, served] {
          if (!target) return;
          if (!*served) {
            target->fail(QWebEngineUrlRequestJob::UrlNotFound);
            return;
          }
          const auto& body = (*served)->body;
          // The engine reads the buffer after this function has returned. Making the job its
          // parent keeps it alive until then and frees it with the job; setData() copies the
          // bytes, so the served asset can go earlier.
          auto* buffer = new QBuffer(target);
          buffer->setData(reinterpret_cast<const char*>(body.data()), static_cast<qsizetype>(body.size()));
          buffer->open(QIODevice::ReadOnly);
          target->reply(QByteArray::fromStdString((*served)->mime), buffer);
        },
        Qt::QueuedConnection);
  });
}

// ------------------------------------------------------------------ page

AppPage::AppPage(QWebEngineProfile* profile, QString origin, QObject* parent)
    : QWebEnginePage(profile, parent), origin_(std::move(origin)) {
  // Our own page may use the microphone and camera (voice rooms); every other
  // origin and every other feature is refused.
  connect(this, &QWebEnginePage::featurePermissionRequested, this,
          [this](const QUrl& security_origin, Feature feature) {
            const bool ours = security_origin.scheme() + "://" + security_origin.host() == origin_;
            const bool capture =
                feature == MediaAudioCapture || feature == MediaVideoCapture || feature == MediaAudioVideoCapture;
            // Every request gets an answer, a refusal included, so the page's promise doesn't stay
            // pending.
            setFeaturePermission(security_origin, feature,
                                 ours && capture ? PermissionGrantedByUser : PermissionDeniedByUser);
          });
}

namespace {
// A link leaves for the system's handler only with one of the link schemes.
void open_outside_link(const QUrl& url) {
  if (url.isValid() && link_scheme_allowed(url.scheme().toLower().toStdString())) QDesktopServices::openUrl(url);
}
}  // namespace

// Returning false cancels the navigation. Sub-frames may load any address. In the main frame a
// clicked link to a foreign https page is handed to open_outside_link(), while a redirect by
// script to the same address is simply refused.
bool AppPage::acceptNavigationRequest(const QUrl& url, NavigationType type, bool is_main_frame) {
  if (!is_main_frame) return true;
  if (url.scheme() + "://" + url.host() == origin_) return true;
  // The window only ever shows our own page; links leave for the system browser.
  if (type == NavigationTypeLinkClicked) open_outside_link(url);
  return false;
}

namespace {
// Receives the first navigation of a window the page tried to open and sends
// it to the system browser instead.
class ExternalOpenPage : public QWebEnginePage {
 public:
  explicit ExternalOpenPage(QWebEngineProfile* profile) : QWebEnginePage(profile) {}

 protected:
  bool acceptNavigationRequest(const QUrl& url, NavigationType, bool) override {
    open_outside_link(url);
    // Deleted later because the engine is still inside a call on this page. The page has no
    // parent, so nothing else would free it.
    deleteLater();
    return false;
  }
};
}  // namespace

// The engine wants a page before it tells which address will be opened, so a throwaway page is
// returned to catch that address.
QWebEnginePage* AppPage::createWindow(WebWindowType) { return new ExternalOpenPage(profile()); }

void AppPage::javaScriptConsoleMessage(JavaScriptConsoleMessageLevel, const QString&, int, const QString&) {
  // The page ships its own lines through frontend_log; console output stays in the page.
}

// ------------------------------------------------------------------ window

AppWindow::AppWindow(QtApp* app, WindowConfig config) : app_(app), config_(std::move(config)) {}

// The handler must decide during the event: prevent_close sets a local flag that is read right
// after it returns.
void AppWindow::closeEvent(QCloseEvent* event) {
  bool prevented = false;
  WindowEvent ev{WindowEvent::Kind::CloseRequested, config_.label};
  ev.prevent_close = [&prevented] { prevented = true; };
  app_->on_window_event(ev);
  if (prevented) {
    event->ignore();
    return;
  }
  event->accept();
  // Copied because the window may be gone when the queued call runs. Queueing also lets Qt finish
  // hiding the window first, so window_destroyed() sees the final visibility.
  std::string label = config_.label;
  QtApp* app = app_;
  QMetaObject::invokeMethod(
      qApp, [app, label] { app->window_destroyed(label); }, Qt::QueuedConnection);
}

void AppWindow::changeEvent(QEvent* event) {
  if (event->type() == QEvent::ActivationChange) {
    WindowEvent ev{WindowEvent::Kind::Focused, config_.label};
    // The event comes both when the window gains and when it loses activation; this tells which.
    ev.focused = isActiveWindow();
    app_->on_window_event(ev);
  }
  QWebEngineView::changeEvent(event);
}

void AppWindow::moveEvent(QMoveEvent* event) {
  app_->on_window_event(WindowEvent{WindowEvent::Kind::Moved, config_.label});
  QWebEngineView::moveEvent(event);
}

void AppWindow::resizeEvent(QResizeEvent* event) {
  app_->on_window_event(WindowEvent{WindowEvent::Kind::Resized, config_.label});
  QWebEngineView::resizeEvent(event);
}

// ------------------------------------------------------------------ set-up

std::string QtApp::page_scripts() const {
  // Must come before the ":/" paths below are opened, or the files compiled into the library can't
  // be found.
  init_framework_resources();
  std::string out;
  QFile channel_js(":/qtwebchannel/qwebchannel.js");
  if (channel_js.open(QIODevice::ReadOnly)) out += channel_js.readAll().toStdString() + "\n";
  QFile bridge_js(":/tolva/bridge_script.js");
  if (bridge_js.open(QIODevice::ReadOnly)) {
    std::string s = bridge_js.readAll().toStdString();
    auto replace = [&s](const std::string& from, const std::string& to) {
      // The search goes on after the inserted text, so a value that contains its own placeholder
      // isn't replaced again and the loop ends.
      for (auto pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size()))
        s.replace(pos, from.size(), to);
    };
    replace("%ORIGIN%", ctx_.origin());
    replace("%RAW_URL%", raw_url_);
    replace("%SECRET%", secret_);
    out += s + "\n";
  }
  for (const auto& p : parts_.plugins) {
    auto script = p->page_script();
    // The function wrapper keeps a plugin's variables out of the page's globals and away from
    // those of other plugins.
    if (!script.empty()) out += "(function(){\n" + script + "\n})();\n";
  }
  return out;
}

// Large or binary calls can come in over local HTTP here instead of the web channel. The port is
// known only after start() succeeds, so the address is put together afterwards.
Result<void> QtApp::start_raw_endpoint() {
  raw_ = std::make_unique<RawEndpoint>(ctx_.origin(), secret_, [this](Invoke inv) {
    // Commands are dispatched on the main thread; the body moves along.
    auto call = std::make_shared<Invoke>(std::move(inv));
    QMetaObject::invokeMethod(
        qApp,
        [this, call] {
          // Raw calls are attributed to the window labelled "main", so permissions for plugin
          // commands are checked against that label.
          call->window = window("main");
          dispatch(std::move(*call));
        },
        Qt::QueuedConnection);
  });
  auto port = raw_->start();
  if (!port) return make_error(port.error());
  raw_url_ = "http://127.0.0.1:" + std::to_string(*port) + "/invoke/";
  return {};
}

// The window owns the page, and the page owns the channel and the bridge, so deleting the window
// frees them all. It isn't shown here; run() does that for windows configured as visible.
void QtApp::create_window(const WindowConfig& cfg) {
  auto* win = new AppWindow(this, cfg);
  auto* page = new AppPage(profile_, to_q(ctx_.origin()), win);
  const QColor bg(cfg.background[0], cfg.background[1], cfg.background[2], cfg.background[3]);
  // The page and the view behind it get the same colour, so the window doesn't flash another one
  // before the page has painted.
  page->setBackgroundColor(bg);
  win->setPage(page);
  // Element fullscreen (a video, a stream tile) fills the view; the page puts
  // the window itself into full screen through the window commands.
  QObject::connect(page, &QWebEnginePage::fullScreenRequested, page,
                   [](QWebEngineFullScreenRequest request) { request.accept(); });
  QPalette pal = win->palette();
  pal.setColor(QPalette::Window, bg);
  win->setPalette(pal);
  win->setAutoFillBackground(true);

  auto* channel = new QWebChannel(page);
  auto* bridge = new Bridge(this, to_q(cfg.label), page);
  channel->registerObject("tolva", bridge);
  page->setWebChannel(channel);
  // emit() and channel messages find the page through this pointer, and skip a window that has
  // none.
  win->set_bridge(bridge);

  win->setWindowTitle(to_q(cfg.title));
  win->resize(static_cast<int>(cfg.width), static_cast<int>(cfg.height));
  // Zero in both means no minimum; a single positive value limits that side only.
  if (cfg.min_width > 0 || cfg.min_height > 0)
    win->setMinimumSize(static_cast<int>(cfg.min_width), static_cast<int>(cfg.min_height));
  win->setAcceptDrops(cfg.drag_drop_enabled);
  {
    std::lock_guard lock(mu_);
    // Listed before the plugins are told, so a plugin that looks the window up by label from its
    // hook finds it.
    windows_.push_back(win);
  }
  QtWindowHandle handle(win, this);
  for (auto& p : parts_.plugins) p->on_window_created(*this, handle);
  // Last, when the channel and the plugin hooks are in place, so the page can't start without
  // them.
  page->load(QUrl(to_q(ctx_.origin() + "/" + cfg.url)));
}

// The order matters: plugins are set up before windows exist, the raw endpoint gives the address
// for the page script, and the scheme handler and script are in the profile before the first page
// loads. The first failing step ends it with its error.
Result<void> QtApp::init() {
  const std::string id = ctx_.identifier;
  const auto home = home_dir();
  paths_.config_dir = env_dir("XDG_CONFIG_HOME", home / ".config") / id;
  paths_.data_dir = env_dir("XDG_DATA_HOME", home / ".local/share") / id;
  paths_.cache_dir = env_dir("XDG_CACHE_HOME", home / ".cache") / id;
  paths_.log_dir = env_dir("XDG_STATE_HOME", home / ".local/state") / id / "logs";
  // Unlike the others, this directory gets no application subfolder, so files placed there need
  // names of their own.
  paths_.runtime_dir = env_dir("XDG_RUNTIME_DIR", std::filesystem::temp_directory_path());
  paths_.download_dir = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation).toStdString();
  if (paths_.download_dir.empty()) paths_.download_dir = home / "Downloads";
  paths_.executable = QCoreApplication::applicationFilePath().toStdString();

  // All plugins get the arguments before the first setup() runs.
  for (auto& p : parts_.plugins) p->set_arguments(parts_.args);
  for (auto& p : parts_.plugins) {
    auto r = p->setup(*this);
    if (!r) return make_error(std::string(p->name()) + " plugin: " + r.error());
  }

  if (auto r = start_raw_endpoint(); !r) return r;

  std::error_code ec;
  std::filesystem::create_directories(paths_.data_dir / "webview", ec);
  // A profile with a name is kept on disk; one made without a name would forget cookies and
  // storage at exit.
  profile_ = new QWebEngineProfile(to_q(id), qApp);
  profile_->setPersistentStoragePath(to_q((paths_.data_dir / "webview").string()));
  profile_->setCachePath(to_q((paths_.cache_dir / "webview").string()));
  profile_->setPersistentCookiesPolicy(QWebEngineProfile::AllowPersistentCookies);
  if (!ctx_.user_agent.empty()) profile_->setHttpUserAgent(to_q(ctx_.user_agent));
  profile_->installUrlSchemeHandler(QByteArray::fromStdString(ctx_.origin_scheme),
                                    new SchemeHandler(ctx_.assets, to_q(ctx_.origin_host), profile_));
  QWebEngineScript script;
  script.setName("tolva-bridge");
  // Runs before the page's own scripts and in the same world, so they find the bridge in place
  // from their first line. Sub-frames don't get it.
  script.setInjectionPoint(QWebEngineScript::DocumentCreation);
  script.setWorldId(QWebEngineScript::MainWorld);
  script.setRunsOnSubFrames(false);
  script.setSourceCode(to_q(page_scripts()));
  profile_->scripts()->insert(script);
  auto* settings = profile_->settings();
  settings->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, false);
  settings->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, true);
  settings->setAttribute(QWebEngineSettings::PlaybackRequiresUserGesture, false);
  settings->setAttribute(QWebEngineSettings::ScreenCaptureEnabled, true);
  settings->setAttribute(QWebEngineSettings::FullScreenSupportEnabled, true);

  for (const auto& w : ctx_.windows) create_window(w);
  return {};
}

int QtApp::run(RunEventHandler handler) {
  run_handler_ = std::move(handler);
  // A quit that did not pass through an exit request (the system's terminate
  // action, e.g. the application menu's Quit) still delivers the exit event.
  QObject::connect(qApp, &QCoreApplication::aboutToQuit, qApp, [this] {
    if (exiting_) return;
    exiting_ = true;
    RunEvent exit_ev;
    exit_ev.kind = RunEvent::Kind::Exit;
    deliver(exit_ev);
  });
  // Deferred until the loop runs, because qApp->exit() has no effect before exec(). Then, in
  // order: the windows are shown, the setup hook runs, plugins get on_ready and Ready is
  // delivered.
  QTimer::singleShot(0, qApp, [this] {
    {
      std::vector<QPointer<AppWindow>> ws;
      {
        std::lock_guard lock(mu_);
        // Showing a window sends move and resize events to handlers that may call window(), which
        // takes this lock again; hence the copy.
        ws = windows_;
      }
      for (std::size_t i = 0; i < ws.size(); ++i)
        if (ws[i] && ws[i]->config().visible) ws[i]->show();
    }
    if (parts_.setup) {
      auto r = parts_.setup(*this);
      if (!r) {
        std::fprintf(stderr, "setup hook failed: %s\n", r.error().c_str());
        // A failed setup ends with code 1 and, with this flag set, without an Exit event.
        exiting_ = true;
        qApp->exit(1);
        return;
      }
    }
    for (auto& p : parts_.plugins) p->on_ready(*this);
    RunEvent ready;
    ready.kind = RunEvent::Kind::Ready;
    deliver(ready);
  });
  int code = qApp->exec();
  return code;
}

}  // namespace framework::qt

// ------------------------------------------------------------------ build

namespace framework {

namespace {
// The toolkit's application keeps references to its argc and argv for its
// whole life, and a process has at most one (with g_arg0 and g_argv below).
int g_argc = 1;

// Before the web engine starts: its switches (ours merged with the user's) and,
// without a GPU, software drawing in the window, so that neither the window
// nor the engine runs OpenGL through a software rasteriser. Environment
// variables the user set win.
void configure_web_engine() {
  // Has to run before QApplication is created, since the engine and the platform plugin read these
  // variables when they start.
  WebviewHost host;
  host.gpu = has_render_node();
  const QByteArray user = qgetenv("QTWEBENGINE_CHROMIUM_FLAGS");
  const std::string flags = merge_webview_flags(default_webview_flags(host), user.toStdString());
  qputenv("QTWEBENGINE_CHROMIUM_FLAGS", QByteArray::fromStdString(flags));
  if (host.gpu) return;
  // Either variable means that the user chose a drawing backend, and then the choice here is left
  // out.
  if (qEnvironmentVariableIsEmpty("QT_QUICK_BACKEND") && qEnvironmentVariableIsEmpty("QSG_RHI_BACKEND"))
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
  // Nothing draws with OpenGL then: the X11 platform need not load the
  // system's GL (a software rasteriser and its compiler).
  if (qEnvironmentVariableIsEmpty("QT_XCB_GL_INTEGRATION")) qputenv("QT_XCB_GL_INTEGRATION", "none");
}

// A writable array, because argv takes char* and not a string literal; the null at the end of
// g_argv matches the count of 1.
char g_arg0[] = "tolva";
char* g_argv[] = {g_arg0, nullptr};
}  // namespace

// The scheme, the shared-context attribute and the environment must be set before QApplication
// exists, so they come first. A later build in the same process finds the application in place and
// skips this block, keeping the first context's scheme and names.
Result<std::unique_ptr<Application>> Builder::build(Context context) {
  if (!QCoreApplication::instance()) {
    QWebEngineUrlScheme scheme(QByteArray::fromStdString(context.origin_scheme));
    scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
    scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::CorsEnabled |
                    QWebEngineUrlScheme::ContentSecurityPolicyIgnored);
    QWebEngineUrlScheme::registerScheme(scheme);
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    configure_web_engine();
    QCoreApplication::setOrganizationName(QString::fromStdString(context.identifier));
    QCoreApplication::setApplicationName(QString::fromStdString(context.product_name));
    QCoreApplication::setApplicationVersion(QString::fromStdString(context.version));
    auto* app = new QApplication(g_argc, g_argv);
    // Otherwise Qt would quit by itself when the last window closes, before window_destroyed()
    // could ask and anyone could prevent it.
    app->setQuitOnLastWindowClosed(false);
    app->setDesktopFileName("tolva");
  }
  auto parts = take();
  // Core modules come after the builder's own plugins, so they get setup and events later, and on
  // a shared name dispatch() finds the builder's plugin first.
  for (auto& core : plugins::core_modules()) parts.plugins.push_back(std::move(core));
  auto app = std::make_unique<qt::QtApp>(std::move(context), std::move(parts));
  auto r = app->init();
  if (!r) return make_error(r.error());
  return std::unique_ptr<Application>(std::move(app));
}

// Call it after the Application has been destroyed, whose destructor still deletes windows and the
// profile. Without an application the pointer is null and nothing happens.
void end_toolkit() { delete QCoreApplication::instance(); }

}  // namespace framework
