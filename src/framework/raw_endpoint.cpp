/*
 * Turns POST requests on a loopback port into Invoke calls and sends the resolver's answer back.
 * Each accepted socket is wrapped in a ConnStream through which the library parses the head;
 * check_raw_head then judges the caller, and only after that does call() read the body, dispatch
 * it and sleep until an Answer is filled. Shared ties connections, resolvers and stop() together:
 * its mutex guards the answers and the stopping flag, and its eventfd wakes connections that sit
 * in poll. Since resolvers hold Shared too, it can outlive the endpoint.
 */
#include "framework/raw_endpoint.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include <openssl/crypto.h>

namespace framework {

namespace {

using Clock = std::chrono::steady_clock;

// The one Content-Length of a request: plain decimal digits that fit 64 bits.
std::optional<std::uint64_t> content_length(const httplib::Request& req) {
  // A repeated header gives no length at all, so the value judged in the head is the very one
  // call() reads later.
  if (req.get_header_value_count("Content-Length") != 1) return std::nullopt;
  const std::string& v = req.get_header_value("Content-Length");
  std::uint64_t n = 0;
  // "+5", "0x10" and "12, 12" all fail here, while "007" passes and counts as 7.
  if (v.empty() || !std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  // Twenty digits can exceed 64 bits: 18446744073709551616 makes from_chars report out of range,
  // which ends here instead of as a wrapped number.
  if (ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
  return n;
}

// An empty secret matches nothing, so an endpoint built without one refuses every POST. The sizes
// must agree first because CRYPTO_memcmp reads secret.size() bytes of both; its time does not
// depend on where they differ.
bool same_secret(const std::string& given, std::string_view secret) {
  return !secret.empty() && given.size() == secret.size() &&
         CRYPTO_memcmp(given.data(), secret.data(), secret.size()) == 0;
}

}  // namespace

// The first failing check gives the answer. OPTIONS comes first because a browser's preflight
// cannot carry the secret and is judged by its origin alone. The lengths come last, so a caller
// without the secret gets 403 whatever body it announces.
HeadVerdict check_raw_head(const httplib::Request& req, std::string_view origin, std::string_view secret,
                           std::size_t max_body) {
  const bool from_page = req.get_header_value_count("Origin") == 1 && req.get_header_value("Origin") == origin;
  if (req.method == "OPTIONS") return from_page ? HeadVerdict{204, ""} : HeadVerdict{403, "not allowed"};
  if (req.method != "POST") return {405, "only POST is served here"};
  constexpr std::string_view prefix = "/invoke/";
  // At least one character must follow the prefix: "/invoke/" gives 404, "/invoke/a" goes on. The
  // route's (.+) asks for the same.
  if (req.path.size() <= prefix.size() || req.path.compare(0, prefix.size(), prefix) != 0) return {404, "no such path"};
  if (!from_page || req.get_header_value_count("x-tolva-ipc") != 1 ||
      !same_secret(req.get_header_value("x-tolva-ipc"), secret))
    return {403, "not allowed"};
  // A chunked body does not tell its size in advance, so it is refused even if a Content-Length
  // stands beside it.
  if (req.has_header("Transfer-Encoding")) return {411, "the body must come with a Content-Length"};
  if (!req.has_header("Content-Length")) return {411, "the body must come with a Content-Length"};
  auto length = content_length(req);
  if (!length) return {400, "invalid Content-Length"};
  // The limit itself is allowed: with the default of 160 MiB, 167772160 passes and 167772161 gets
  // 413.
  if (*length > max_body)
    return {413, "the body is " + std::to_string(*length) + " bytes, more than the limit of " +
                     std::to_string(max_body) + " bytes"};
  return {};
}

// ------------------------------------------------------------------ state

// What the endpoint's threads and the resolvers of its calls share; a
// resolver may answer after the endpoint has gone.
struct RawEndpoint::Shared {
  std::string origin;
  std::string secret;
  Dispatch dispatch;
  RawEndpointLimits limits;
  int stop_fd = -1;  // readable once stop() ran: every wait of a connection ends

  std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;

  // The descriptor closes with the last reference and not in stop(), so its number stays valid for
  // connections still polling it.
  ~Shared() {
    if (stop_fd >= 0) ::close(stop_fd);
  }
};

namespace {

// One call's answer, filled by its resolver.
struct Answer {
  // Set in the same locked assignment as the other fields, so a thread that sees it true sees a
  // whole answer.
  bool done = false;
  bool ok = false;
  Json value;
  Bytes raw;
  bool is_raw = false;
};

// A connection's socket as the library reads and writes it. Each wait ends at
// the head's deadline (while the head is read), after the idle time without a
// byte, or at stop(); the head is cut at its size limit, so an endless request
// line never builds up in memory.
class ConnStream final : public httplib::Stream {
 public:
  // The head's clock starts here, before the first byte arrives. `limits` is kept by reference and
  // must outlive the stream; serve_socket passes the one inside Shared.
  ConnStream(int sock, const RawEndpointLimits& limits, int stop_fd)
      : sock_(sock), limits_(limits), stop_fd_(stop_fd), head_deadline_(Clock::now() + limits.head_time) {}

  void end_head() { in_head_ = false; }

  // Buffered bytes count as readable, since the peer may have sent everything already and poll
  // would then wait for nothing.
  bool is_readable() const override { return pos_ < end_ || wait(POLLIN); }
  bool is_writable() const override { return wait(POLLOUT); }

  // Refills the buffer only once it is used up. Returns 0 when the peer has closed, and -1 after a
  // timeout, a stop, a socket error or a head that is too long.
  ssize_t read(char* ptr, size_t size) override {
    if (pos_ == end_) {
      if (!wait(POLLIN)) return -1;
      ssize_t n = ::recv(sock_, buf_, sizeof buf_, MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) n = ::recv(sock_, buf_, sizeof buf_, MSG_DONTWAIT);
      if (n <= 0) return n;
      pos_ = 0;
      end_ = static_cast<std::size_t>(n);
    }
    std::size_t n = std::min(size, end_ - pos_);
    if (in_head_) {
      // With a limit of 32768 and 32760 bytes used, a read of 100 gets at most 8 bytes and the
      // next one fails.
      if (head_used_ >= limits_.max_head) return -1;
      n = std::min(n, limits_.max_head - head_used_);
      head_used_ += n;
    }
    std::memcpy(ptr, buf_ + pos_, n);
    pos_ += n;
    return static_cast<ssize_t>(n);
  }

  // Sends everything or fails. Each round waits anew, so a slow reader is cut only when it takes
  // nothing for the whole idle time.
  ssize_t write(const char* ptr, size_t size) override {
    std::size_t sent = 0;
    while (sent < size) {
      if (!wait(POLLOUT)) return -1;
      // Without MSG_NOSIGNAL a peer that has gone would raise SIGPIPE and could end the process.
      // MSG_DONTWAIT leaves all waiting to poll, where stop() can end it.
      ssize_t n = ::send(sock_, ptr + sent, size - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n <= 0) return -1;
      sent += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(size);
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = "127.0.0.1";
    port = 0;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    ip = "127.0.0.1";
    port = 0;
  }
  socket_t socket() const override { return sock_; }

  // Reads and drops what the peer still sends, for at most `time`: a caller
  // refused while it was sending gets to read the answer before the close.
  void drain(std::chrono::milliseconds time) {
    // The head may never have been completed; its deadline, perhaps already past, must not cut the
    // linger time short.
    in_head_ = false;
    const auto until = Clock::now() + time;
    char scrap[16 * 1024];
    while (Clock::now() < until) {
      if (!wait(POLLIN, until)) return;
      ssize_t n = ::recv(sock_, scrap, sizeof scrap, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return;
    }
  }

 private:
  // True also when poll reports a hang-up or an error, so that the following recv or send meets
  // it. Without `until` each call starts a fresh idle period; the head's deadline, in contrast, is
  // fixed and is not extended by bytes trickling in.
  bool wait(short events, std::optional<Clock::time_point> until = std::nullopt) const {
    auto deadline = until.value_or(Clock::now() + limits_.idle);
    if (in_head_) deadline = std::min(deadline, head_deadline_);
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      pollfd fds[2] = {{sock_, events, 0}, {stop_fd_, POLLIN, 0}};
      // The cap keeps the value within poll's int. A timeout here ends only one slice: 150 s are
      // waited as 60, 60 and 30, and the deadline decides at the top of the loop.
      const int r = ::poll(fds, stop_fd_ >= 0 ? 2 : 1, static_cast<int>(std::min<long long>(left, 60'000)));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return false;
      if (r == 0) continue;
      // The stop signal wins over a ready socket. The eventfd is never read, so it stays readable
      // and ends the waits of all connections, not just one.
      if (stop_fd_ >= 0 && fds[1].revents) return false;
      return fds[0].revents != 0;
    }
  }

  int sock_;
  const RawEndpointLimits& limits_;
  int stop_fd_;
  Clock::time_point head_deadline_;
  bool in_head_ = true;
  std::size_t head_used_ = 0;
  char buf_[16 * 1024];
  // The unread bytes are those from pos_ up to end_; equal values mean an empty buffer.
  std::size_t pos_ = 0, end_ = 0;
};

// Refusals get these headers too, so the page's script can read why a call failed. For another
// origin nothing is added and the browser withholds the answer from its script.
void allow_page(const httplib::Request& req, httplib::Response& res, const std::string& origin) {
  if (req.get_header_value("Origin") != origin) return;
  res.set_header("Access-Control-Allow-Origin", origin);
  res.set_header("Access-Control-Allow-Methods", "POST");
  res.set_header("Access-Control-Allow-Headers", "*");
  // Scripts see only a few basic headers across origins unless they are exposed; the page needs
  // this one to tell JSON from raw bytes.
  res.set_header("Access-Control-Expose-Headers", "x-tolva-result");
  res.set_header("Access-Control-Max-Age", "600");
  res.set_header("Vary", "Origin");
}

}  // namespace

// ------------------------------------------------------------------ server

class RawEndpoint::Server final : public httplib::Server {
 public:
  explicit Server(std::shared_ptr<Shared> sh) : sh_(std::move(sh)) {
    const std::size_t workers = sh_->limits.workers;
    // A worker stays with its connection until the call is answered, so this also bounds how many
    // calls can wait on resolvers at once.
    new_task_queue = [workers] { return new httplib::ThreadPool(workers); };
    set_tcp_nodelay(true);
    set_payload_max_length(sh_->limits.max_body);

    // The caller is judged from the head alone; nothing past it is read for
    // a caller that is refused.
    auto refuse = [sh = sh_.get()](const httplib::Request& req, httplib::Response& res) {
      auto verdict = check_raw_head(req, sh->origin, sh->secret, sh->limits.max_body);
      if (verdict.status == 0) return false;
      allow_page(req, res, sh->origin);
      res.status = verdict.status;
      if (!verdict.message.empty()) res.set_content(verdict.message, "text/plain; charset=utf-8");
      return true;
    };
    // A client that sends Expect: 100-continue holds its body back until told to go on, so a
    // refusal here spares it the upload.
    set_expect_100_continue_handler(
        [refuse](const httplib::Request& req, httplib::Response& res) { return refuse(req, res) ? res.status : 100; });
    // Judges requests that came without Expect as well. An allowed OPTIONS ends here with its 204,
    // which is why no route exists for it.
    set_pre_routing_handler([refuse](const httplib::Request& req, httplib::Response& res) {
      return refuse(req, res) ? HandlerResponse::Handled : HandlerResponse::Unhandled;
    });
    // The form with a ContentReader leaves the body unread until call() asks for it, instead of
    // having the library collect it first.
    Post(R"(/invoke/(.+))", [this](const httplib::Request& req, httplib::Response& res,
                                   const httplib::ContentReader& read) { call(req, res, read); });
  }

  // One request on `strm`; the head ends where the library has parsed it.
  void serve(ConnStream& strm) {
    bool closed = false;
    // `true` closes the connection after this answer. The callback runs between parsing the
    // headers and reading the body, which lifts the head's limits in time for a long upload.
    process_request(strm, true, closed, [&strm](httplib::Request&) { strm.end_head(); });
  }

  // The listening socket: a burst of connections must not overflow the
  // library's small backlog.
  void widen_backlog() { ::listen(svr_sock_, SOMAXCONN); }

  // Runs on a worker for an accepted socket and puts ConnStream in place of the library's own
  // stream. The socket is closed here, after serve_socket has drained it.
  bool process_and_close_socket(socket_t sock) override {
    RawEndpoint::serve_socket(*sh_, *this, sock);
    ::close(sock);
    return true;
  }

 private:
  void call(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& read) {
    allow_page(req, res, sh_->origin);
    // The head check has already passed, so the optional holds a value and the reserve stays
    // within max_body.
    const std::size_t length = static_cast<std::size_t>(*content_length(req));
    Invoke inv;
    inv.command = req.matches[1];
    inv.body.raw = true;
    inv.body.bytes.reserve(length);
    const bool complete = read([&inv, length](const char* data, size_t n) {
      if (inv.body.bytes.size() + n > length) return false;
      inv.body.bytes.insert(inv.body.bytes.end(), data, data + n);
      return true;
    });
    // If 100 bytes were announced and 60 came, the command is not run at all.
    if (!complete || inv.body.bytes.size() != length) {
      res.status = 400;
      res.set_content("the body ended before its Content-Length", "text/plain; charset=utf-8");
      return;
    }
    // Names are lowercased so that commands find them however the sender spelled them. The secret
    // is left out and does not reach the command.
    for (const auto& [k, v] : req.headers) {
      std::string key = k;
      std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
      if (key == "x-tolva-ipc") continue;
      inv.body.headers[key] = v;
    }

    // Shared with the resolver because this thread may leave at stop() first; a late answer then
    // lands in a live object and not in a dead stack frame.
    auto answer = std::make_shared<Answer>();
    inv.resolver = std::make_shared<CallbackResolver>([answer, sh = sh_](bool ok, Json value, Bytes raw, bool is_raw) {
      {
        std::lock_guard lock(sh->mu);
        *answer = Answer{true, ok, std::move(value), std::move(raw), is_raw};
      }
      // All calls wait on the same cv, so each is woken to look at its own answer; notify_one
      // could wake the wrong one.
      sh->cv.notify_all();
    });
    // No lock is held here: a command may answer at once on this thread, and its resolver takes
    // mu.
    sh_->dispatch(std::move(inv));
    {
      std::unique_lock lock(sh_->mu);
      // The condition is tested before sleeping, so an answer given during dispatch is not missed.
      // No time limit applies to the command itself.
      sh_->cv.wait(lock, [&] { return answer->done || sh_->stopping; });
      if (!answer->done) {
        res.status = 503;
        res.set_content("the program is closing", "text/plain; charset=utf-8");
        return;
      }
    }
    // The resolver has answered: nothing writes `answer` any more.
    if (!answer->ok) {
      res.status = 400;
      // A string error goes out without JSON quotes. With `replace`, invalid UTF-8 in other values
      // becomes a replacement character where dump would otherwise throw.
      res.set_content(answer->value.is_string() ? answer->value.get<std::string>()
                                                : answer->value.dump(-1, ' ', false, Json::error_handler_t::replace),
                      "text/plain; charset=utf-8");
    } else if (answer->is_raw) {
      res.status = 200;
      // The provider runs after call() has returned and must be copyable, so the bytes live in a
      // shared_ptr that it holds.
      auto bytes = std::make_shared<Bytes>(std::move(answer->raw));
      if (bytes->empty()) {
        res.set_content("", "application/octet-stream");
        return;
      }
      // Written out of the command's own buffer, a slice at a time.
      res.set_content_provider(bytes->size(), "application/octet-stream",
                               [bytes](size_t offset, size_t length, httplib::DataSink& sink) {
                                 // At most 1 MiB a time; the library asks again from the next
                                 // offset, so 2.5 MiB take three writes.
                                 const std::size_t n = std::min<std::size_t>(length, 1 << 20);
                                 return sink.write(reinterpret_cast<const char*>(bytes->data()) + offset, n);
                               });
    } else {
      res.status = 200;
      res.set_header("x-tolva-result", "json");
      res.set_content(answer->value.dump(-1, ' ', false, Json::error_handler_t::replace), "application/json");
    }
  }

  std::shared_ptr<Shared> sh_;
};

// ------------------------------------------------------------------ endpoint

RawEndpoint::RawEndpoint(std::string origin, std::string secret, Dispatch dispatch, RawEndpointLimits limits)
    : shared_(std::make_shared<Shared>()) {
  shared_->origin = std::move(origin);
  shared_->secret = std::move(secret);
  shared_->dispatch = std::move(dispatch);
  shared_->limits = limits;
  shared_->stop_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  server_ = std::make_unique<Server>(shared_);
}

RawEndpoint::~RawEndpoint() { stop(); }

Result<int> RawEndpoint::start() {
  // The constructor cannot report a failed eventfd, so it surfaces here. Without it, polling
  // connections could not be woken by stop().
  if (shared_->stop_fd < 0) return make_error("could not create the IPC endpoint's stop signal");
  const int port = server_->bind_to_any_port("127.0.0.1");
  if (port <= 0) return make_error("could not bind the IPC endpoint on 127.0.0.1");
  server_->widen_backlog();
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() can end the accept loop only once it runs.
  for (int i = 0; i < 5000 && !server_->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return port;
}

// The order matters: the flag and cv release calls waiting for an answer, the eventfd releases
// those in poll, and only then is the accept loop stopped and joined. Joining first would wait for
// workers that are still asleep.
void RawEndpoint::stop() {
  {
    std::lock_guard lock(shared_->mu);
    if (shared_->stopping) return;
    shared_->stopping = true;
  }
  shared_->cv.notify_all();
  if (shared_->stop_fd >= 0) {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(shared_->stop_fd, &one, sizeof one);
  }
  server_->stop();
  // The library shuts its worker pool down before listen_after_bind returns, so this join covers
  // the workers too.
  if (thread_.joinable()) thread_.join();
}

// Needs no start(): any connected stream socket will do, and closing it stays with the caller.
void RawEndpoint::serve(int sock) { serve_socket(*shared_, *server_, sock); }

void RawEndpoint::serve_socket(Shared& sh, Server& server, int sock) {
  ConnStream strm(sock, sh.limits, sh.stop_fd);
  server.serve(strm);
  // Every connection carries one request: say so with a FIN, and let a caller
  // that is still sending read the answer before the socket goes.
  ::shutdown(sock, SHUT_WR);
  strm.drain(sh.limits.linger);
}

}  // namespace framework
