// Shared helpers of the wire tests: a loopback UDP peer, libsrtp2 sessions, a
// log capture, process runner and temp folders.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <srtp2/srtp.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "capture/wire/udp.hpp"
#include "framework/testing/log_capture.hpp"

// POSIX leaves it to the program to declare environ; Child hands it to posix_spawnp so that the
// spawned program inherits this process's environment.
extern char** environ;

namespace wire_test {

namespace fs = std::filesystem;

// A UDP socket bound to 127.0.0.1 on an ephemeral port (or `port`).
class LoopbackPeer {
 public:
  // Port 0 lets the kernel pick a free port, which port() reads back afterwards. A failed bind is
  // recorded as a test failure but does not leave the constructor.
  explicit LoopbackPeer(std::uint16_t port = 0) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ADD_FAILURE() << "bind failed";
    // Asks for 4 MiB (4 * 2^20 bytes) so that a burst sent before the test starts reading can
    // queue up. The kernel may grant less.
    int big = 4 << 20;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  }
  ~LoopbackPeer() { ::close(fd_); }
  // The destructor closes the descriptor, so a copy would close the same number twice.
  LoopbackPeer(const LoopbackPeer&) = delete;
  LoopbackPeer& operator=(const LoopbackPeer&) = delete;

  std::uint16_t port() const {
    sockaddr_in a{};
    socklen_t l = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &l);
    return ntohs(a.sin_port);
  }
  app_lib::capture::wire::SocketAddress address() const {
    // INADDR_LOOPBACK and port() are both in host byte order here, unlike the sockaddr_in fields
    // above, which need htonl and htons.
    return app_lib::capture::wire::SocketAddress::ipv4(INADDR_LOOPBACK, port());
  }

  // One datagram, waiting at most `timeout`; also reports the sender's address.
  std::optional<std::vector<std::uint8_t>> recv(std::chrono::milliseconds timeout, sockaddr_in* from = nullptr) {
    pollfd p{fd_, POLLIN, 0};
    // A timeout (0) and a poll error (-1) both come back as nullopt, so the caller cannot tell
    // them apart.
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
    // Larger than the biggest UDP payload over IPv4 (65507 bytes), so no datagram is cut short.
    std::vector<std::uint8_t> buf(65536);
    sockaddr_in src{};
    socklen_t sl = sizeof src;
    const ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&src), &sl);
    if (n < 0) return std::nullopt;
    // An empty datagram gives n == 0 and returns an empty vector, which is still a value and not
    // nullopt; drain() therefore counts it and goes on.
    buf.resize(static_cast<std::size_t>(n));
    if (from) *from = src;
    return buf;
  }
  // Everything that arrives until `quiet` passes without a datagram.
  std::vector<std::vector<std::uint8_t>> drain(std::chrono::milliseconds quiet = std::chrono::milliseconds(100)) {
    // The quiet period starts anew after each datagram, so it does not bound the total time. With
    // 100 ms and datagrams at 0, 60 and 120 ms, this returns at about 220 ms.
    std::vector<std::vector<std::uint8_t>> out;
    while (auto d = recv(quiet)) out.push_back(std::move(*d));
    return out;
  }
  // Takes the address in the form recv() stores through `from`, so a test can answer a sender
  // directly. The datagram leaves from this peer's bound port.
  void send_to(const sockaddr_in& to, const std::vector<std::uint8_t>& bytes) {
    ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

inline std::shared_ptr<app_lib::capture::wire::UdpSocket> connect_to(const LoopbackPeer& peer,
                                                                     bool nonblocking = true) {
  auto s = app_lib::capture::wire::UdpSocket::open_connected(peer.address(), nonblocking);
  EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error());
  return s.value();
}

inline sockaddr_in local_of(const app_lib::capture::wire::UdpSocket& s) {
  sockaddr_in a{};
  socklen_t l = sizeof a;
  ::getsockname(s.fd(), reinterpret_cast<sockaddr*>(&a), &l);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

inline std::string base64(const std::vector<std::uint8_t>& bytes) {
  // Four characters for every started group of three bytes: a 30-byte key gives 4 * (32 / 3) = 40.
  // EVP_EncodeBlock also writes a terminating zero that its return value leaves out; it lands on
  // the string's own terminator.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// 30 bytes are what the SRTP default policy reads: a 16-byte AES key followed by a 14-byte salt.
// Values wrap modulo 256: seed 1 starts 32, 39, 46, and seed 9 starts with 280 - 256 = 24.
// Different seeds always differ in the first byte, because 31 is odd.
inline std::vector<std::uint8_t> test_key(std::uint8_t seed) {
  std::vector<std::uint8_t> k(30);
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(seed * 31 + i * 7 + 1);
  return k;
}

inline void ensure_srtp_init() {
  // A static local is initialised once, even with several threads, so srtp_init runs a single time
  // however many sessions are made.
  static const bool inited = (srtp_init() == srtp_err_status_ok);
  (void)inited;
}

// A libsrtp2 session with AES_CM_128_HMAC_SHA1_80 for RTP and RTCP.
class LibSrtp {
 public:
  enum class Dir { outbound, inbound };
  // `key` must hold at least 30 bytes: libsrtp2 gets a bare pointer and takes the length from the
  // crypto policy.
  LibSrtp(const std::vector<std::uint8_t>& key, Dir dir, bool allow_repeat_tx = false) {
    ensure_srtp_init();
    key_ = key;
    srtp_policy_t policy;
    // srtp_create also reads policy fields that are not set below; without the zeroing they would
    // hold stack garbage.
    std::memset(&policy, 0, sizeof policy);
    srtp_crypto_policy_set_rtp_default(&policy.rtp);
    srtp_crypto_policy_set_rtcp_default(&policy.rtcp);
    // The wildcard types let one session take packets of any SSRC, but in one direction: outbound
    // goes with the protect calls, inbound with the unprotect calls.
    policy.ssrc.type = dir == Dir::outbound ? ssrc_any_outbound : ssrc_any_inbound;
    policy.key = key_.data();
    // Replay window in packets: late packets within it are accepted, repeated ones are refused.
    policy.window_size = 1024;
    // When set, a sender may protect the same sequence number more than once, which libsrtp2
    // otherwise refuses as a replay.
    policy.allow_repeat_tx = allow_repeat_tx ? 1 : 0;
    policy.next = nullptr;
    if (srtp_create(&session_, &policy) != srtp_err_status_ok) ADD_FAILURE() << "srtp_create failed";
  }
  ~LibSrtp() { srtp_dealloc(session_); }
  LibSrtp(const LibSrtp&) = delete;
  LibSrtp& operator=(const LibSrtp&) = delete;

  // The 80-bit tag adds 10 bytes to an RTP packet, so 16 leaves room. A 172-byte packet is grown
  // to 188 and then cut to 182.
  srtp_err_status_t protect(std::vector<std::uint8_t>& p) { return run(p, 16, srtp_protect); }
  srtp_err_status_t unprotect(std::vector<std::uint8_t>& p) { return run(p, 0, srtp_unprotect); }
  // SRTCP appends a 4-byte index as well as the 10-byte tag, 14 bytes in all, which the 32 spare
  // bytes cover.
  srtp_err_status_t protect_rtcp(std::vector<std::uint8_t>& p) { return run(p, 32, srtp_protect_rtcp); }
  srtp_err_status_t unprotect_rtcp(std::vector<std::uint8_t>& p) { return run(p, 0, srtp_unprotect_rtcp); }
  srtp_t raw() { return session_; }

 private:
  // libsrtp2 works in place and does not know the buffer's capacity, so the vector is grown by
  // `extra` before the call while `len` still gives the real packet length.
  template <class F>
  srtp_err_status_t run(std::vector<std::uint8_t>& p, std::size_t extra, F f) {
    int len = static_cast<int>(p.size());
    p.resize(p.size() + extra);
    const auto st = f(session_, p.data(), &len);
    // On success libsrtp2 has updated `len` to the new size. On failure the vector returns to its
    // old length, though its bytes may already have been changed.
    p.resize(st == srtp_err_status_ok ? static_cast<std::size_t>(len) : p.size() - extra);
    return st;
  }
  // A private copy, because policy.key wants a pointer to non-const bytes and the caller's key is
  // const.
  std::vector<std::uint8_t> key_;
  srtp_t session_ = nullptr;
};

// Captures the process's log records while alive.
class LogCapture {
 public:
  struct Record {
    std::string target;
    framework::log::Level level;
    std::string text;
  };
  std::vector<Record> records() const {
    std::vector<Record> out;
    for (auto& r : capture_.records()) out.push_back({std::move(r.target), r.level, std::move(r.message)});
    return out;
  }

 private:
  framework::testing::ScopedLogCapture capture_;
};

inline fs::path make_temp_dir(const std::string& name) {
  // The process id keeps test processes running side by side apart. Within one process, a second
  // call with the same name wipes the first call's folder.
  fs::path p = fs::temp_directory_path() / ("tolva-wire-" + name + "-" + std::to_string(::getpid()));
  fs::remove_all(p);
  fs::create_directories(p);
  return p;
}

inline fs::path output_dir(const std::string& name) {
  // Unlike make_temp_dir, this keeps what is already in the folder, so files of an earlier run
  // stay until they are overwritten.
  fs::path p = fs::path(TOLVA_BINARY_DIR) / "test-output" / "capture-wire" / name;
  fs::create_directories(p);
  return p;
}

// A child process started with posix_spawnp, stdout and stderr to a file.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const fs::path& log_file) {
    // The pointers refer to the strings in `argv`, which live through the spawn. The list must end
    // in a null pointer, and `argv` must not be empty because args[0] names the program to look up
    // in PATH.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, log_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Must follow the open of descriptor 1: actions run in order, and an earlier dup would send
    // stderr to the parent's stdout instead of the log file.
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    if (posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Child() {
    // Kills and reaps a child that is still unreaped, so that neither a running process nor a
    // zombie is left. After a successful wait() the pid may belong to another process, hence the
    // check of exited_.
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // Reflects what wait() has seen: a child that ended by itself still counts as running until
  // wait() reaps it.
  bool running() const { return pid_ > 0 && !exited_; }
  void signal(int sig) {
    if (pid_ > 0 && !exited_) ::kill(pid_, sig);
  }
  // Waits for the exit, at most `timeout`; returns the exit status or -1.
  int wait(std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      int st = 0;
      // WNOHANG makes waitpid return 0 at once while the child runs, so the loop polls about every
      // 10 ms.
      const pid_t r = ::waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        exited_ = true;
        // Death by a signal is mapped as shells do it: SIGKILL (9) gives 137.
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      }
      ::usleep(10'000);
    }
    // The child is left running on a timeout; a caller may wait again or let the destructor kill
    // it.
    return -1;
  }

 private:
  pid_t pid_ = -1;
  bool exited_ = false;
};

inline int run_command(const std::vector<std::string>& argv, const fs::path& log_file,
                       std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
  // If the wait times out, the result is -1 and the destructor of `c` kills the command on return.
  Child c(argv, log_file);
  return c.wait(timeout);
}

inline std::string read_text(const fs::path& p) {
  // A file that cannot be opened reads as an empty string.
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// True once some process holds UDP `port` on 127.0.0.1 (our bind attempt fails).
inline bool udp_port_taken(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  // Any bind failure counts as taken. The socket is closed right after, so a free port is not
  // reserved by asking.
  const bool taken = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0;
  ::close(fd);
  return taken;
}

// A free even UDP port pair (port, port + 1) on 127.0.0.1, as a receiver needs.
inline std::uint16_t free_port_pair() {
  for (int tries = 0; tries < 200; ++tries) {
    LoopbackPeer probe;
    // Clears the lowest bit to get the even port: 40001 becomes 40000.
    const std::uint16_t p = probe.port() & ~1u;
    if (p < 1024) continue;
    // The probe still holds its own port here. With 40000 only 40001 is tested; with 40001 the
    // probe itself occupies p + 1, so the loop tries again. The probe closes on return, so the
    // pair is free but not reserved.
    if (!udp_port_taken(p + 1) && (p == probe.port() || !udp_port_taken(p))) return p;
  }
  // Zero means that no pair turned up in 200 tries; it cannot be mistaken for a result, since
  // those are at least 1024.
  return 0;
}

}  // namespace wire_test
