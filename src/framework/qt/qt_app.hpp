// Qt implementation of the framework: QApplication, one QWebEngineView per
// configured window, the embedded assets under a secure custom scheme, the
// page bridge over QWebChannel and a loopback endpoint for raw bodies.
#pragma once

#include <QObject>
#include <QString>
#include <QWebEnginePage>
#include <QThreadPool>
#include <QWebEngineUrlSchemeHandler>
#include <QWebEngineView>

#include "framework/framework.hpp"

namespace framework::qt {

class QtApp;

// The object the page reaches as `tolva` over QWebChannel.
class Bridge : public QObject {
  Q_OBJECT
 public:
  Bridge(QtApp* app, QString window_label, QWebEnginePage* page);

  // Replies from any thread: marshalled onto the main thread.
  void post_reply(int id, bool ok, QString payload, bool raw);

 public Q_SLOTS:
  void invoke(int id, const QString& command, const QString& args_json);

 Q_SIGNALS:
  void reply(int id, bool ok, const QString& payload, bool raw);
  void event(const QString& name, const QString& payload);
  void channelMessage(int id, const QString& payload, bool raw);

 private:
  QtApp* app_;
  QString label_;
  QWebEnginePage* page_;
};

class SchemeHandler : public QWebEngineUrlSchemeHandler {
  Q_OBJECT
 public:
  SchemeHandler(const AssetTable* assets, QString host, QObject* parent);
  ~SchemeHandler() override;
  void requestStarted(QWebEngineUrlRequestJob* job) override;

 private:
  const AssetTable* assets_;
  QString host_;
  // Files are decompressed here, off the main thread, several at once.
  QThreadPool pool_;
};

class AppPage : public QWebEnginePage {
  Q_OBJECT
 public:
  AppPage(QWebEngineProfile* profile, QString origin, QObject* parent);

 protected:
  bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool is_main_frame) override;
  QWebEnginePage* createWindow(WebWindowType type) override;
  void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel level, const QString& message, int line,
                                const QString& source) override;

 private:
  QString origin_;
};

class AppWindow : public QWebEngineView {
  Q_OBJECT
 public:
  AppWindow(QtApp* app, WindowConfig config);
  const WindowConfig& config() const { return config_; }
  Bridge* bridge() const { return bridge_; }
  void set_bridge(Bridge* b) { bridge_ = b; }

 protected:
  void closeEvent(QCloseEvent* event) override;
  void changeEvent(QEvent* event) override;
  void moveEvent(QMoveEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  QtApp* app_;
  WindowConfig config_;
  Bridge* bridge_ = nullptr;
};

// Opens a URL with the system's default handler (xdg-open).
bool open_external(const std::string& url);

}  // namespace framework::qt
