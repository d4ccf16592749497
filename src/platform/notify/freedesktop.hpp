// A client of the desktop notification service (org.freedesktop.Notifications
// on the session bus). Every call is asynchronous; answers and signals arrive
// on the client's thread. Signals are passed on only when they come from the
// connection that currently owns the service name.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QObject>
#include <QString>

class QDBusServiceWatcher;

namespace app_lib::platform::notify {

inline constexpr const char* kService = "org.freedesktop.Notifications";
inline constexpr const char* kPath = "/org/freedesktop/Notifications";
inline constexpr const char* kInterface = "org.freedesktop.Notifications";

struct Message {
  std::string app_name;
  std::uint32_t replaces_id = 0;
  std::string summary, body;
  std::vector<std::string> actions;       // key, label, key, label...
  std::optional<std::uint8_t> urgency;    // 0 low, 1 normal, 2 critical
  std::optional<std::string> image_path;  // file:// URI
  std::int32_t expire_timeout = -1;
};

class Client : public QObject {
  Q_OBJECT
 public:
  // Posted: the id the service gave and the unique bus name that answered.
  using Posted = std::function<void(std::optional<std::uint32_t> id, const QString& sender, const std::string& error)>;

  explicit Client(QDBusConnection bus, QObject* parent = nullptr);

  bool bus_connected() const { return bus_.isConnected(); }
  // The unique name of the service's current owner (empty while unknown).
  QString owner() const { return owner_; }

  void notify(const Message& m, Posted done);
  void close(std::uint32_t id);
  void capabilities(std::function<void(bool ok, const std::vector<std::string>& caps, const std::string& error)> done);

  // Signals of the owner: an action of notification `id` was chosen; a
  // notification was closed. `sender` is the owner's unique name.
  std::function<void(std::uint32_t id, const std::string& action, const QString& sender)> on_action;
  std::function<void(std::uint32_t id, std::uint32_t reason, const QString& sender)> on_closed;

 private Q_SLOTS:
  void action_invoked(uint id, const QString& key, const QDBusMessage& msg);
  void notification_closed(uint id, uint reason, const QDBusMessage& msg);
  void owner_changed(const QString& service, const QString& old_owner, const QString& new_owner);

 private:
  bool from_owner(const QDBusMessage& msg) const;

  QDBusConnection bus_;
  QDBusServiceWatcher* watcher_ = nullptr;
  QString owner_;
};

}  // namespace app_lib::platform::notify
