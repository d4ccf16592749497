#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>

#include "framework/plugins/plugins.hpp"

namespace framework::plugins {

namespace {

// A second launch connects to the running instance's local socket (in the
// user's private runtime folder), sends its arguments and working folder as
// one JSON line and exits. Only peers of the same user are accepted.
class SingleInstance final : public Plugin {
 public:
  explicit SingleInstance(SecondInstanceCallback cb) : callback_(std::move(cb)) {}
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
        Json msg{{"args", args_}, {"cwd", QDir::currentPath().toStdString()}};
        auto line = QByteArray::fromStdString(msg.dump() + "\n");
        probe.write(line);
        probe.waitForBytesWritten(2000);
        probe.disconnectFromServer();
        if (probe.state() != QLocalSocket::UnconnectedState) probe.waitForDisconnected(1000);
        std::exit(0);
      }
    }
    // Nobody answered: a socket file left by a killed instance is stale.
    QLocalServer::removeServer(qpath);
    server_ = new QLocalServer();
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    if (!server_->listen(qpath)) return make_error("could not listen on " + path + ": " + server_->errorString().toStdString());
    QObject::connect(server_, &QLocalServer::newConnection, [this] { accept(); });
    return {};
  }

 private:
  void accept() {
    while (QLocalSocket* s = server_->nextPendingConnection()) {
      struct ucred cred{};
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
        auto msg = Json::parse(buffer->left(nl).toStdString(), nullptr, false);
        buffer->clear();
        if (msg.is_object() && msg["args"].is_array()) {
          std::vector<std::string> args;
          for (auto& a : msg["args"])
            if (a.is_string()) args.push_back(a.get<std::string>());
          std::string cwd = msg.value("cwd", "");
          if (callback_) callback_(*app_, args, cwd);
        }
        s->disconnectFromServer();
      });
      QObject::connect(s, &QLocalSocket::disconnected, s, &QObject::deleteLater);
    }
  }

  SecondInstanceCallback callback_;
  AppHandle* app_ = nullptr;
  QLocalServer* server_ = nullptr;
  std::vector<std::string> args_;
};

}  // namespace

std::unique_ptr<Plugin> single_instance(SecondInstanceCallback callback) {
  return std::make_unique<SingleInstance>(std::move(callback));
}

}  // namespace framework::plugins
