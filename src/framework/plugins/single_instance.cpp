#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QLocalServer>
#include <QLocalSocket>

#include "framework/local_input.hpp"
#include "framework/plugins/plugins.hpp"

namespace framework::plugins {

namespace {

// A second launch connects to the running instance's local socket (in the
// user's private runtime folder), sends its arguments and working folder as
// one JSON line and exits. Only peers of the same user are accepted.
class SingleInstance final : public Plugin {
 public:
  SingleInstance(SecondInstanceCallback cb, SingleInstanceSettings settings)
      : callback_(std::move(cb)), settings_(std::move(settings)) {}
  ~SingleInstance() override {
    if (server_) {
      server_->close();
      delete server_;
    }
  }
  std::string_view name() const override { return "single-instance"; }
  void set_arguments(const std::vector<std::string>& args) override { args_ = args; }

  Result<void> setup(AppHandle& app) override {
    app_ = &app;
    const auto path = (app.paths().runtime_dir / (app.context().identifier + ".instance")).string();
    const QString qpath = QString::fromStdString(path);
    {
      QLocalSocket probe;
      probe.connectToServer(qpath);
      if (probe.waitForConnected(1000)) {
        probe.write(QByteArray::fromStdString(instance_message_line({args_, QDir::currentPath().toStdString()})));
        // The running instance answers once it has taken the message; one
        // that holds its socket but does not answer (stuck, or still ending)
        // is reported rather than left for the user to wonder about.
        QByteArray answer;
        QElapsedTimer waited;
        waited.start();
        while (!answer.contains('\n') && waited.elapsed() < settings_.answer_timeout_ms &&
               probe.state() == QLocalSocket::ConnectedState) {
          probe.waitForReadyRead(static_cast<int>(std::max<qint64>(1, settings_.answer_timeout_ms - waited.elapsed())));
          answer += probe.readAll();
        }
        answer += probe.readAll();
        if (answer.startsWith("ok\n")) {
          probe.disconnectFromServer();
          std::exit(0);
        }
        report_unanswered(app);
        std::exit(1);
      }
    }
    // Nobody answered: a socket file left by a killed instance is stale.
    QLocalServer::removeServer(qpath);
    server_ = new QLocalServer();
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    if (!server_->listen(qpath))
      return make_error("could not listen on " + path + ": " + server_->errorString().toStdString());
    QObject::connect(server_, &QLocalServer::newConnection, [this] { accept(); });
    return {};
  }

 private:
  void accept() {
    while (QLocalSocket* s = server_->nextPendingConnection()) {
      struct ucred cred {};
      socklen_t len = sizeof cred;
      if (getsockopt(static_cast<int>(s->socketDescriptor()), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 ||
          cred.uid != getuid()) {
        s->abort();
        s->deleteLater();
        continue;
      }
      auto buffer = std::make_shared<QByteArray>();
      QObject::connect(s, &QLocalSocket::readyRead, s, [this, s, buffer] {
        buffer->append(s->readAll());
        if (buffer->size() > (1 << 20)) {
          s->abort();
          return;
        }
        auto nl = buffer->indexOf('\n');
        if (nl < 0) return;
        auto msg = parse_instance_message(std::string_view(buffer->constData(), static_cast<std::size_t>(nl)));
        buffer->clear();
        if (!msg) {
          log::warn("framework::single_instance", "a second launch sent a message that is not one; ignored");
          s->abort();
          return;
        }
        if (callback_) callback_(*app_, msg->args, msg->cwd);
        s->write("ok\n");
        s->disconnectFromServer();
      });
      QObject::connect(s, &QLocalSocket::disconnected, s, &QObject::deleteLater);
    }
  }

  // Said on stderr and written to the log file (the logger is not set up
  // yet: the second launch goes before it).
  void report_unanswered(AppHandle& app) const {
    const std::string text = "another instance holds " + app.context().identifier +
                             ".instance but did not answer within " +
                             std::to_string(settings_.answer_timeout_ms / 1000) + " s; this launch ends";
    std::fprintf(stderr, "%s\n", text.c_str());
    std::fflush(stderr);
    if (settings_.log_file.empty()) return;
    std::error_code ec;
    std::filesystem::create_directories(app.paths().log_dir, ec);
    const auto line = format_log_line(std::time(nullptr), "framework::single_instance", log::Level::Error, text) + "\n";
    int fd =
        ::open((app.paths().log_dir / settings_.log_file).c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    [[maybe_unused]] auto n = ::write(fd, line.data(), line.size());
    ::close(fd);
  }

  SecondInstanceCallback callback_;
  SingleInstanceSettings settings_;
  AppHandle* app_ = nullptr;
  QLocalServer* server_ = nullptr;
  std::vector<std::string> args_;
};

}  // namespace

std::unique_ptr<Plugin> single_instance(SecondInstanceCallback callback, SingleInstanceSettings settings) {
  return std::make_unique<SingleInstance>(std::move(callback), std::move(settings));
}

}  // namespace framework::plugins
