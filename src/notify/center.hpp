// The notification centre glue: finding the centre, posting and removing
// notifications by request identifier, the delegate that turns a click into
// the notification's URL for the page, and the authorization request.
//
// The centre is the desktop notification service on the session bus. What
// was posted is remembered here (request identifier -> the service's id and
// the notification's URL), so a click is matched against our own records:
// the URL never comes from the signal.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <QObject>

#include "framework/framework.hpp"

#include "platform/notify/freedesktop.hpp"

namespace app_lib::notify::macos {

inline constexpr std::string_view kTarget = "app_lib::notify::macos";

// What one notification shows.
struct Content {
  std::string title, body;
  std::optional<std::string> thread_identifier;  // the desktop service has no grouping: kept, not sent
  int interruption_level = 1;                    // 0 passive, 1 active
  std::string url;                               // user info "tolvaUrl"
  std::optional<std::string> attachment;         // path of the picture ("avatar")
};

class Center : public QObject {
 public:
  explicit Center(std::unique_ptr<platform::notify::Client> client);
  ~Center() override;

  // Posts (or replaces the delivered one with the same identifier).
  // Returns at once; a refused post logs "Notifications: post failed: {e}".
  void add(const std::string& identifier, Content content);
  // Removes the delivered notification with this identifier.
  void remove_delivered(const std::string& identifier);
  // Asks whether the service answers; a refusal is logged at Info.
  void request_authorization();

  // The URL of notification `id` posted by `sender`, if it is ours.
  std::optional<std::string> url_for(std::uint32_t id, const QString& sender) const;

  platform::notify::Client& client() { return *client_; }
  std::string app_name = "Tolva";

 private:
  struct Posted {
    std::uint32_t id = 0;  // the service's id, 0 until it first answers
    QString sender;
    std::string url;
    bool in_flight = false;  // a post is waiting for the service's answer
    bool remove_on_answer = false;
    std::optional<platform::notify::Message> queued;  // the next post of this identifier
  };
  // Sends `m` for `p` (mu_ held).
  void send(const std::string& identifier, Posted& p, platform::notify::Message m);
  void forget(std::uint32_t id, const QString& sender);

  std::unique_ptr<platform::notify::Client> client_;
  mutable std::mutex mu_;
  std::map<std::string, Posted> by_identifier_;
};

// The centre when the application has an identifier and a session bus is
// reachable; otherwise nothing (logged at Debug on every call).
Center* center(framework::AppHandle& app);

// Receives the clicks: brings the first window forward and hands the URL to
// the launch-URL road. Holds the application handle.
class Delegate : public QObject {
 public:
  explicit Delegate(framework::AppHandle& app) : app_(&app) {}
  void did_receive(std::uint32_t id, const QString& sender);

 private:
  framework::AppHandle* app_;
};

// Keeps the delegate alive for the rest of the process.
inline std::mutex DELEGATE_MU;
inline Delegate* DELEGATE = nullptr;

// Set-up: registers the delegate with the centre and asks for authorization.
// Does nothing without a centre.
void connect_center(framework::AppHandle& app);

}  // namespace app_lib::notify::macos
