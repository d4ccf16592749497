// The loopback endpoint serving one connection whose peer sent any bytes and
// then closed its side: never a crash or a hang, and a command runs only for
// a head that carried the page's origin and secret and a body within the
// limit, which then arrives whole and without the secret among its headers.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "framework/raw_endpoint.hpp"

using namespace framework;

namespace {

constexpr std::size_t kMaxBody = 16 * 1024;

RawEndpoint& endpoint() {
  static RawEndpoint* ep = [] {
    RawEndpointLimits limits;
    limits.max_body = kMaxBody;
    limits.head_time = std::chrono::milliseconds(200);
    limits.idle = std::chrono::milliseconds(200);
    limits.linger = std::chrono::milliseconds(0);
    return new RawEndpoint(
        "tolva-app://localhost", "0123456789abcdef",
        [](Invoke inv) {
          if (inv.command.empty() || inv.body.bytes.size() > kMaxBody || inv.body.headers.count("x-tolva-ipc"))
            std::abort();
          if (inv.command == "echo")
            inv.resolver->resolve_raw(std::move(inv.body.bytes));
          else if (inv.command == "json")
            inv.resolver->resolve(Json(inv.body.headers));
          else if (inv.command != "drop")
            inv.resolver->reject("Command " + inv.command + " not found");
        },
        limits);
  }();
  return *ep;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 64 * 1024) return 0;
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
  int big = 1 << 20;
  ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  ::setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  std::string_view left(reinterpret_cast<const char*>(data), size);
  while (!left.empty()) {
    ssize_t n = ::send(fds[1], left.data(), left.size(), MSG_NOSIGNAL);
    if (n <= 0) break;
    left.remove_prefix(static_cast<std::size_t>(n));
  }
  ::shutdown(fds[1], SHUT_WR);
  endpoint().serve(fds[0]);
  ::close(fds[0]);
  ::close(fds[1]);
  return 0;
}
