/*
 * Keeps one record per request identifier and brings it in line with a service that answers later.
 * Posting, removing and the authorization request first move to the centre's thread, and the
 * records are guarded by mu_. Only one post per identifier is under way at a time; a newer post or
 * a removal that arrives meanwhile is noted in the record and carried out when the answer comes. A
 * click takes the opposite path: from the bus client through the global delegate to the record's
 * URL, then to the window and the launch code.
 */
#include "notify/center.hpp"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QThread>
#include <QUrl>

#include "framework/log.hpp"
#include "platform/notify/freedesktop.hpp"
#include "shell/launch/launch.hpp"

namespace app_lib::notify::macos {

namespace {

// Runs `f` on the centre's thread without waiting for it.
template <typename F>
void post_to(QObject* obj, F f) {
  // A caller already on the object's thread gets the work done before post_to returns. From
  // another thread it is queued on that thread's event loop, so the caller must not expect the
  // result yet.
  if (QThread::currentThread() == obj->thread())
    f();
  else
    QMetaObject::invokeMethod(obj, std::move(f), Qt::QueuedConnection);
}

}  // namespace

Center::Center(std::unique_ptr<platform::notify::Client> client) : client_(std::move(client)) {
  client_->on_closed = [this](std::uint32_t id, std::uint32_t, const QString& sender) { forget(id, sender); };
  client_->on_action = [](std::uint32_t id, const std::string&, const QString& sender) {
    Delegate* d;
    {
      // The pointer is copied under the lock and used after it is released, so DELEGATE_MU is not
      // held while windows are raised and the URL is delivered.
      std::lock_guard lock(DELEGATE_MU);
      d = DELEGATE;
    }
    if (d) d->did_receive(id, sender);
  };
}

Center::~Center() = default;

void Center::add(const std::string& identifier, Content content) {
  // The identifier is captured by copy because the lambda may run after the caller's string is
  // gone.
  post_to(this, [this, identifier, content = std::move(content)] {
    platform::notify::Message m;
    m.app_name = app_name;
    m.summary = content.title;
    m.body = content.body;
    // Actions come as pairs of key and label; "default" is the key the desktop service reports for
    // a click on the notification itself.
    m.actions = {"default", "Open"};
    m.urgency = content.interruption_level == 0 ? 0 : 1;
    if (content.attachment)
      m.image_path = QUrl::fromLocalFile(QString::fromStdString(*content.attachment)).toString().toStdString();
    std::lock_guard lock(mu_);
    auto& p = by_identifier_[identifier];
    p.url = content.url;
    // A new post cancels a removal still waiting for an answer: after add, remove, add in quick
    // succession the last content is shown.
    p.remove_on_answer = false;
    // Only the newest waiting post is kept. If A is under way and B and then C arrive, B is
    // dropped and C replaces A.
    if (p.in_flight) {
      // The service has not answered the previous post of this identifier:
      // this one replaces it as soon as its id is known.
      p.queued = std::move(m);
      return;
    }
    send(identifier, p, std::move(m));
  });
}

// The answer callback locks mu_, which the caller holds here, so this relies on notify() returning
// before the answer is handled. The callback looks the record up again by identifier, since it may
// have been erased in the meantime.
void Center::send(const std::string& identifier, Posted& p, platform::notify::Message m) {
  // A request with the identifier of a delivered one replaces it.
  if (p.id && p.sender == client_->owner()) m.replaces_id = p.id;
  p.in_flight = true;
  client_->notify(m, [this, identifier](std::optional<std::uint32_t> id, const QString& sender, const std::string& e) {
    std::lock_guard lock(mu_);
    auto it = by_identifier_.find(identifier);
    if (!id) {
      framework::log::logf(framework::log::Level::Warn, kTarget, "Notifications: post failed: {}", e);
      if (it == by_identifier_.end()) return;
      it->second.in_flight = false;
      // A record that already has an id stays, because its earlier notification may still be on
      // screen.
      if (!it->second.id) by_identifier_.erase(it);
      return;
    }
    if (it == by_identifier_.end()) return;
    Posted& p = it->second;
    p.in_flight = false;
    p.id = *id;
    p.sender = sender;
    if (p.remove_on_answer) {
      client_->close(*id);
      by_identifier_.erase(it);
    } else if (p.queued) {
      // The waiting post is taken out before it is sent, so the next answer does not send it
      // again. The id stored just above lets it replace the one now shown.
      auto next = std::move(*p.queued);
      p.queued.reset();
      send(identifier, p, std::move(next));
    }
  });
}

void Center::remove_delivered(const std::string& identifier) {
  post_to(this, [this, identifier] {
    std::lock_guard lock(mu_);
    auto it = by_identifier_.find(identifier);
    if (it == by_identifier_.end()) return;
    if (it->second.in_flight) {  // closed once the service has answered
      it->second.remove_on_answer = true;
      it->second.queued.reset();
      return;
    }
    // A record that is not in flight has an id from the service: a first post that fails is erased
    // at once.
    client_->close(it->second.id);
    by_identifier_.erase(it);
  });
}

void Center::request_authorization() {
  post_to(this, [this] {
    client_->capabilities([](bool ok, const std::vector<std::string>&, const std::string& error) {
      if (ok) return;
      framework::log::logf(framework::log::Level::Info, kTarget,
                           "Notifications: macOS authorization not granted \u2014 {}",
                           error.empty() ? std::string("the user declined") : error);
    });
  });
}

// Id and sender must both match, because a restarted service may give out the same numbers again.
std::optional<std::string> Center::url_for(std::uint32_t id, const QString& sender) const {
  std::lock_guard lock(mu_);
  for (const auto& [ident, p] : by_identifier_)
    if (p.id == id && p.sender == sender) return p.url;
  return std::nullopt;
}

void Center::forget(std::uint32_t id, const QString& sender) {
  std::lock_guard lock(mu_);
  for (auto it = by_identifier_.begin(); it != by_identifier_.end(); ++it)
    if (it->second.id == id && it->second.sender == sender) {
      // Erasing invalidates the iterator, so the loop has to end here.
      by_identifier_.erase(it);
      return;
    }
}

Center* center(framework::AppHandle& app) {
  if (app.context().identifier.empty()) {
    framework::log::debug(
        kTarget, "Notifications: no bundle identifier (unbundled dev build) \u2014 macOS notifications are off");
    return nullptr;
  }
  // The one notification centre of the process, made on first use; it keeps
  // its bus client alive on the main thread until the process ends.
  static std::mutex mu;
  // Stays null when the bus is unreachable, so a later call tries again.
  static Center* the_center = nullptr;
  std::lock_guard lock(mu);
  if (!the_center) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
      framework::log::debug(kTarget, "Notifications: no session bus \u2014 desktop notifications are off");
      return nullptr;
    }
    // Lives on the main thread for the rest of the process.
    auto client = std::make_unique<platform::notify::Client>(bus);
    // The client is not a Qt child of the centre and does not follow it to another thread, so each
    // is moved by itself. Both moves must come from the thread that created the objects.
    client->moveToThread(qApp->thread());
    the_center = new Center(std::move(client));
    the_center->moveToThread(qApp->thread());
    the_center->app_name = app.context().product_name.empty() ? "Tolva" : app.context().product_name;
  }
  return the_center;
}

void Delegate::did_receive(std::uint32_t id, const QString& sender) {
  Center* c = center(*app_);
  if (!c) return;
  auto url = c->url_for(id, sender);
  if (!url) {
    framework::log::logf(framework::log::Level::Debug, kTarget, "Notifications: click on {} from {} is not one of ours",
                         id, sender.toStdString());
    return;
  }
  // The URL is delivered even when no window is configured or found; the check also keeps front()
  // away from an empty list.
  const auto& windows = app_->context().windows;
  if (!windows.empty())
    if (auto w = app_->window(windows.front().label)) {
      w->unminimize();
      w->show();
      w->set_focus();
    }
  (void)shell::launch::deliver(*app_, *url);
}

void connect_center(framework::AppHandle& app) {
  Center* c = center(app);
  if (!c) return;
  {
    std::lock_guard lock(DELEGATE_MU);
    // A repeated call keeps the first delegate and its application handle.
    if (!DELEGATE) {
      DELEGATE = new Delegate(app);
      DELEGATE->moveToThread(qApp->thread());
    }
  }
  c->request_authorization();
}

}  // namespace app_lib::notify::macos
