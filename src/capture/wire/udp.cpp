/*
 * Turns "ip:port" text into socket structures and back, and moves datagrams over one connected UDP
 * descriptor. An address is parsed or built first, and its family and length are then handed to
 * connect, which fixes the peer, so sending and receiving name no address. Interrupted system
 * calls are repeated, and other failures come back as values: a Result when opening, a status or
 * an empty optional afterwards. The descriptor is the only state the socket's methods share; it is
 * closed when the last shared_ptr goes.
 */
#include "capture/wire/udp.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <charconv>
#include <cstring>

namespace app_lib::capture::wire {

namespace {
// Takes errno as an argument so that the caller reads it before another call can change it.
std::string sys_error(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }
}  // namespace

Result<SocketAddress> SocketAddress::parse(std::string_view text) {
  // The last colon splits host from port, since an IPv6 host has colons of its own: "[::1]:5000"
  // gives "[::1]" and 5000.
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return make_error("invalid socket address syntax");
  std::string_view host = text.substr(0, colon);
  std::string_view port_text = text.substr(colon + 1);
  unsigned port = 0;
  auto [ptr, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // The whole port text must be digits: from_chars takes no leading space or plus sign, and the
  // end pointer check refuses "80x". Port 0 is accepted, 65536 is not.
  if (port_text.empty() || ec != std::errc() || ptr != port_text.data() + port_text.size() || port > 65535)
    return make_error("invalid socket address syntax");
  SocketAddress out;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    // The brackets are dropped and the rest copied, because inet_pton needs a null-terminated
    // string.
    std::string h(host.substr(1, host.size() - 2));
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&out.storage);
    if (inet_pton(AF_INET6, h.c_str(), &a6->sin6_addr) != 1) return make_error("invalid socket address syntax");
    a6->sin6_family = AF_INET6;
    a6->sin6_port = htons(static_cast<std::uint16_t>(port));
    out.len = sizeof(sockaddr_in6);
    return out;
  }
  // An IPv6 address without brackets ends up here and is refused, and so is a host name, because
  // only dotted IPv4 is accepted.
  std::string h(host);
  auto* a4 = reinterpret_cast<sockaddr_in*>(&out.storage);
  if (inet_pton(AF_INET, h.c_str(), &a4->sin_addr) != 1) return make_error("invalid socket address syntax");
  a4->sin_family = AF_INET;
  a4->sin_port = htons(static_cast<std::uint16_t>(port));
  out.len = sizeof(sockaddr_in);
  return out;
}

SocketAddress SocketAddress::ipv4(std::uint32_t host_order_addr, std::uint16_t port) {
  SocketAddress out;
  auto* a4 = reinterpret_cast<sockaddr_in*>(&out.storage);
  a4->sin_family = AF_INET;
  a4->sin_addr.s_addr = htonl(host_order_addr);
  a4->sin_port = htons(port);
  out.len = sizeof(sockaddr_in);
  return out;
}

std::uint16_t SocketAddress::port() const {
  if (storage.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&storage)->sin_port);
  if (storage.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_port);
  // A default-constructed address has no family and reports port 0.
  return 0;
}

std::string SocketAddress::to_string() const {
  // The IPv6 length is enough for either family's text.
  char buf[INET6_ADDRSTRLEN] = {};
  if (storage.ss_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&storage)->sin_addr, buf, sizeof buf);
    return fmt::format("{}:{}", buf, port());
  }
  if (storage.ss_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_addr, buf, sizeof buf);
    return fmt::format("[{}]:{}", buf, port());
  }
  return "?";
}

Result<std::shared_ptr<UdpSocket>> UdpSocket::open_connected(const SocketAddress& dest, bool nonblocking,
                                                             int send_buffer) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return make_error(fmt::format("bind: {}", sys_error(errno)));
  // The constructor is private, so make_shared can't be used. The descriptor has an owner from
  // here on; each error text below is built from errno before the destructor's close can overwrite
  // it.
  std::shared_ptr<UdpSocket> sock(new UdpSocket(fd));  // closes on every error path
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  // Port 0 lets the system pick a free port, which local_address() can then report.
  any.sin_port = 0;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0)
    return make_error(fmt::format("bind: {}", sys_error(errno)));
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&dest.storage), dest.len);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return make_error(fmt::format("connect: {}", sys_error(errno)));
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer);
  if (nonblocking) {
    // The current flags are read first so that adding O_NONBLOCK keeps the others.
    const int flags = ::fcntl(fd, F_GETFL, 0);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0)
      return make_error(fmt::format("non-blocking: {}", sys_error(errno)));
  }
  return sock;
}

UdpSocket::~UdpSocket() { ::close(fd_); }

UdpSocket::SendStatus UdpSocket::send(std::span<const std::uint8_t> datagram, int* err) {
  ssize_t n;
  do {
    n = ::send(fd_, datagram.data(), datagram.size(), MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  // A datagram goes out whole or not at all, so there is no partial count to handle; an empty one
  // returns 0 and also counts as sent.
  if (n >= 0) return SendStatus::sent;
  // Also filled in for would_block; after a successful send it is left as it was.
  if (err) *err = errno;
  if (errno == EAGAIN || errno == EWOULDBLOCK) return SendStatus::would_block;
  return SendStatus::failed;
}

std::optional<std::size_t> UdpSocket::try_recv(std::span<std::uint8_t> buf) {
  ssize_t n;
  do {
    // MSG_DONTWAIT keeps this call from waiting even on a blocking socket. A datagram longer than
    // the buffer is cut to fit, and an empty one gives 0, which differs from nullopt.
    n = ::recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return std::nullopt;
  return static_cast<std::size_t>(n);
}

bool UdpSocket::wait_writable(Duration max) {
  pollfd p{fd_, POLLOUT, 0};
  // Rounds up, so a wait of 200 microseconds becomes 1 ms rather than a poll that returns at once.
  // A negative time becomes 0.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(max).count();
  const int rc = ::poll(&p, 1, static_cast<int>(ms < 0 ? 0 : ms));
  // A timeout, a poll error and an interruption by a signal all give false, so false doesn't prove
  // that the full time has passed.
  return rc > 0 && (p.revents & POLLOUT);
}

SocketAddress UdpSocket::local_address() const {
  SocketAddress out;
  // getsockname reads the length as the room available and overwrites it with the real size; a
  // length of 0 marks failure.
  out.len = sizeof out.storage;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&out.storage), &out.len) != 0) out.len = 0;
  return out;
}

}  // namespace app_lib::capture::wire
