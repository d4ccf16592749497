// UDP plumbing of the media transport: socket addresses ("ip:port" or
// "[ipv6]:port") and a connected UDP socket bound to 0.0.0.0:0, blocking or
// non-blocking, shared by the RTP sender and the RTCP receive step.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "capture/wire/clock.hpp"
#include "capture/wire/result.hpp"

namespace app_lib::capture::wire {

struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t len = 0;

  // "a.b.c.d:port" or "[v6]:port". Error: a short description of the fault.
  static Result<SocketAddress> parse(std::string_view text);
  static SocketAddress ipv4(std::uint32_t host_order_addr, std::uint16_t port);
  std::uint16_t port() const;
  std::string to_string() const;
};

class UdpSocket {
 public:
  // Default send buffer asked for by the media senders.
  static constexpr int kSendBuffer = 524'288;

  // An IPv4 socket bound to 0.0.0.0:0 and connected to `dest` (a connect
  // interrupted by a signal is retried); asks for `send_buffer` bytes of send
  // buffer (a refusal is ignored). Errors: "bind: {}", "connect: {}",
  // "non-blocking: {}" with the system's description.
  static Result<std::shared_ptr<UdpSocket>> open_connected(const SocketAddress& dest, bool nonblocking,
                                                           int send_buffer = kSendBuffer);
  ~UdpSocket();
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  enum class SendStatus { sent, would_block, failed };
  // One send of the whole datagram. `err` receives errno on failure.
  SendStatus send(std::span<const std::uint8_t> datagram, int* err = nullptr);
  // One receive without waiting (MSG_DONTWAIT); empty when nothing is waiting
  // or the receive failed.
  std::optional<std::size_t> try_recv(std::span<std::uint8_t> buf);
  // Waits until the socket is writable, at most `max`. True when writable.
  bool wait_writable(Duration max);

  SocketAddress local_address() const;
  int fd() const { return fd_; }

 private:
  explicit UdpSocket(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace app_lib::capture::wire
