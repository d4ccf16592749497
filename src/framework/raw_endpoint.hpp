// The loopback endpoint through which the page sends calls with raw bodies
// (the clip commands carry whole clips): POST /invoke/<command> on 127.0.0.1,
// allowed only from the page's origin with this launch's secret.
//
// Every connection is bounded: the request head must arrive within a time and
// a size, the caller is checked from the head before a body byte is read, the
// body must announce its length and stay under a limit, a connection that
// sends nothing for a while is cut, and stop() ends every call in flight at
// once and joins the endpoint's threads.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include <httplib.h>

#include "framework/framework.hpp"

namespace framework {

// Clips the page sends are at most the size the clip service accepts
// (150 MiB); the limit leaves room above that.
inline constexpr std::size_t kMaxRawBody = 160u * 1024 * 1024;

struct RawEndpointLimits {
  std::size_t max_body = kMaxRawBody;
  std::size_t max_head = 32 * 1024;             // request line and headers together
  std::chrono::milliseconds head_time{10'000};  // for the whole head to arrive
  std::chrono::milliseconds idle{10'000};       // without a byte moving either way
  std::chrono::milliseconds linger{1'000};      // reading what a refused caller still sends
  std::size_t workers = 64;                     // connections served side by side
};

// What the head of a request decides before any body is read: `status` 0
// lets the call through (its body is then read), anything else is the answer.
struct HeadVerdict {
  int status = 0;
  std::string message;
};

HeadVerdict check_raw_head(const httplib::Request& req, std::string_view origin, std::string_view secret,
                           std::size_t max_body);

class RawEndpoint {
 public:
  // Hands a call to the command table; its resolver answers the caller from
  // any thread. Runs on an endpoint thread.
  using Dispatch = std::function<void(Invoke)>;

  RawEndpoint(std::string origin, std::string secret, Dispatch dispatch, RawEndpointLimits limits = {});
  ~RawEndpoint();
  RawEndpoint(const RawEndpoint&) = delete;
  RawEndpoint& operator=(const RawEndpoint&) = delete;

  // Binds a free port on 127.0.0.1 and starts serving; the port.
  Result<int> start();
  // Answers nothing more: calls in flight and open connections are cut, the
  // threads joined. Idempotent.
  void stop();

  // Serves the one request of an accepted connection (the socket stays open).
  void serve(int sock);

 private:
  class Server;
  struct Shared;
  static void serve_socket(Shared& shared, Server& server, int sock);
  std::shared_ptr<Shared> shared_;
  std::unique_ptr<Server> server_;
  std::thread thread_;
};

}  // namespace framework
