/*
 * Sends notification requests over D-Bus and turns the replies and signals into callbacks. Each
 * request gets a pending-call watcher that deletes itself after the answer. The state they share
 * is owner_, the unique bus name of the service, learned from the first query, from ownership
 * changes and from replies to notify(). Incoming signals are checked against it before on_action
 * or on_closed runs.
 */
#include "platform/notify/freedesktop.hpp"

#include <QDBusConnectionInterface>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QVariantMap>

namespace app_lib::platform::notify {

namespace {

// The size is passed explicitly, so a zero byte inside the text does not cut it short.
QString to_q(const std::string& s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

}  // namespace

Client::Client(QDBusConnection bus, QObject* parent) : QObject(parent), bus_(std::move(bus)) {
  // Without a bus there are no slots and no watcher, and watcher_ stays null.
  if (!bus_.isConnected()) return;
  // Every sender's signal reaches the slots; from_owner() decides.
  bus_.connect(QString(), kPath, kInterface, "ActionInvoked", this, SLOT(action_invoked(uint, QString, QDBusMessage)));
  bus_.connect(QString(), kPath, kInterface, "NotificationClosed", this,
               SLOT(notification_closed(uint, uint, QDBusMessage)));
  // Watching starts before the current owner is asked for, so a change in between is not missed.
  watcher_ = new QDBusServiceWatcher(kService, bus_, QDBusServiceWatcher::WatchForOwnerChange, this);
  connect(watcher_, &QDBusServiceWatcher::serviceOwnerChanged, this, &Client::owner_changed);
  QDBusMessage ask = QDBusMessage::createMethodCall("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                    "org.freedesktop.DBus", "GetNameOwner");
  ask << QString(kService);
  auto* w = new QDBusPendingCallWatcher(bus_.asyncCall(ask), this);
  connect(w, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* call) {
    QDBusPendingReply<QString> r = *call;
    // Fills only an empty owner_: a change notice or a notify() reply may have come first and is
    // at least as recent.
    if (!r.isError() && owner_.isEmpty()) owner_ = r.value();
    call->deleteLater();
  });
}

// When the service leaves the bus the new owner is empty, and from_owner() then refuses signals
// until another owner is known.
void Client::owner_changed(const QString&, const QString&, const QString& new_owner) { owner_ = new_owner; }

// Signals carry the sender's unique name, not the service name, so the comparison is with owner_
// rather than kService.
bool Client::from_owner(const QDBusMessage& msg) const { return !owner_.isEmpty() && msg.service() == owner_; }

void Client::notify(const Message& m, Posted done) {
  QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface, "Notify");
  QStringList actions;
  for (const auto& a : m.actions) actions << to_q(a);
  QVariantMap hints;
  // The notification specification wants urgency as a byte, hence uchar; an int would go out as
  // another D-Bus type.
  if (m.urgency) hints.insert("urgency", QVariant::fromValue(static_cast<uchar>(*m.urgency)));
  if (m.image_path) hints.insert("image-path", to_q(*m.image_path));
  // Order and C++ types together form the D-Bus signature susssasa{sv}i, so the casts matter. The
  // empty string is the icon argument.
  call << to_q(m.app_name) << static_cast<uint>(m.replaces_id) << QString() << to_q(m.summary) << to_q(m.body)
       << actions << hints << static_cast<int>(m.expire_timeout);
  // The client is both parent and context, so done does not run once the client is destroyed.
  auto* w = new QDBusPendingCallWatcher(bus_.asyncCall(call), this);
  connect(w, &QDBusPendingCallWatcher::finished, this, [this, done = std::move(done)](QDBusPendingCallWatcher* c) {
    QDBusPendingReply<uint> r = *c;
    c->deleteLater();
    if (r.isError()) {
      if (done) done(std::nullopt, QString(), r.error().message().toStdString());
      return;
    }
    // The answer comes from the name's owner: remember it.
    const QString sender = r.reply().service();
    // Updated before done runs, so owner() is current inside it and signals for the new
    // notification pass from_owner().
    if (!sender.isEmpty()) owner_ = sender;
    if (done) done(r.value(), sender, {});
  });
}

void Client::close(std::uint32_t id) {
  QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface, "CloseNotification");
  call << static_cast<uint>(id);
  auto* w = new QDBusPendingCallWatcher(bus_.asyncCall(call), this);
  // The answer is dropped, errors included; a closing shows up through on_closed.
  connect(w, &QDBusPendingCallWatcher::finished, w, &QObject::deleteLater);
}

// Unlike in notify(), done is called without a check and must not be empty.
void Client::capabilities(
    std::function<void(bool ok, const std::vector<std::string>& caps, const std::string& error)> done) {
  QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface, "GetCapabilities");
  auto* w = new QDBusPendingCallWatcher(bus_.asyncCall(call), this);
  connect(w, &QDBusPendingCallWatcher::finished, this, [done = std::move(done)](QDBusPendingCallWatcher* c) {
    QDBusPendingReply<QStringList> r = *c;
    c->deleteLater();
    if (r.isError()) {
      done(false, {}, r.error().message().toStdString());
      return;
    }
    std::vector<std::string> caps;
    for (const auto& s : r.value()) caps.push_back(s.toStdString());
    done(true, caps, {});
  });
}

// The trailing message parameter is how Qt hands a slot the sender. The parameter types must match
// the SLOT strings in the constructor.
void Client::action_invoked(uint id, const QString& key, const QDBusMessage& msg) {
  if (!from_owner(msg) || !on_action) return;
  on_action(id, key.toStdString(), msg.service());
}

void Client::notification_closed(uint id, uint reason, const QDBusMessage& msg) {
  if (!from_owner(msg) || !on_closed) return;
  on_closed(id, reason, msg.service());
}

}  // namespace app_lib::platform::notify
