// The loopback endpoint for raw bodies: who may call, what a head must carry,
// the bounds of a connection, calls side by side, and a stop with calls in
// flight.
#include "framework/raw_endpoint.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

namespace framework {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kOrigin = "tolva-app://localhost";
constexpr const char* kSecret = "0123456789abcdef";

// Headers is a multimap, so a request built here can carry the same header twice, which the
// two-lengths case needs.
httplib::Request head(std::string method, std::string path, httplib::Headers headers) {
  httplib::Request r;
  r.method = std::move(method);
  r.path = std::move(path);
  r.headers = std::move(headers);
  return r;
}

TEST(RawHead, DecidesFromTheHeadAlone) {
  const httplib::Headers page = {{"Origin", kOrigin}, {"x-tolva-ipc", kSecret}};
  // Adds to the page's headers and cannot replace one. Cases with a wrong or absent secret or
  // origin therefore spell out their whole header list.
  auto with = [&](httplib::Headers extra) {
    httplib::Headers h = page;
    h.insert(extra.begin(), extra.end());
    return h;
  };
  struct Case {
    const char* what;
    httplib::Request req;
    // 0 means the call may go on to its body. The cases also fix the order of the checks: a huge
    // body without the secret gives 403 and not 413, and a GET without a length gives 405 and not
    // 411.
    int status;
  } cases[] = {
      {"a page call with its length", head("POST", "/invoke/trim_clip", with({{"Content-Length", "1000"}})), 0},
      {"a body of exactly the limit", head("POST", "/invoke/trim_clip", with({{"Content-Length", "4096"}})), 0},
      {"one byte over the limit", head("POST", "/invoke/trim_clip", with({{"Content-Length", "4097"}})), 413},
      {"a length past 64 bits", head("POST", "/invoke/x", with({{"Content-Length", "99999999999999999999999"}})), 400},
      {"a signed length", head("POST", "/invoke/x", with({{"Content-Length", "+5"}})), 400},
      {"a length with spaces inside", head("POST", "/invoke/x", with({{"Content-Length", "1 0"}})), 400},
      {"two lengths", head("POST", "/invoke/x", with({{"Content-Length", "5"}, {"Content-Length", "6"}})), 400},
      {"no length", head("POST", "/invoke/x", page), 411},
      {"a chunked body", head("POST", "/invoke/x", with({{"Transfer-Encoding", "chunked"}, {"Content-Length", "5"}})),
       411},
      {"no secret", head("POST", "/invoke/x", {{"Origin", kOrigin}, {"Content-Length", "5"}}), 403},
      {"a wrong secret",
       head("POST", "/invoke/x", {{"Origin", kOrigin}, {"x-tolva-ipc", "0123456789abcdeX"}, {"Content-Length", "5"}}),
       403},
      {"a secret's prefix",
       head("POST", "/invoke/x", {{"Origin", kOrigin}, {"x-tolva-ipc", "0123"}, {"Content-Length", "5"}}), 403},
      {"another origin",
       head("POST", "/invoke/x",
            {{"Origin", "https://evil.example"}, {"x-tolva-ipc", kSecret}, {"Content-Length", "5"}}),
       403},
      {"no origin", head("POST", "/invoke/x", {{"x-tolva-ipc", kSecret}, {"Content-Length", "5"}}), 403},
      {"a huge body without the secret",
       head("POST", "/invoke/x", {{"Origin", kOrigin}, {"Content-Length", "1073741824"}}), 403},
      {"no command", head("POST", "/invoke/", with({{"Content-Length", "5"}})), 404},
      {"another path", head("POST", "/other/x", with({{"Content-Length", "5"}})), 404},
      {"a PUT with a body", head("PUT", "/invoke/x", with({{"Content-Length", "5"}})), 405},
      {"a GET", head("GET", "/invoke/x", page), 405},
      {"the page's preflight", head("OPTIONS", "/invoke/x", {{"Origin", kOrigin}}), 204},
      {"another origin's preflight", head("OPTIONS", "/invoke/x", {{"Origin", "https://evil.example"}}), 403},
  };
  for (const auto& c : cases) EXPECT_EQ(check_raw_head(c.req, kOrigin, kSecret, 4096).status, c.status) << c.what;
  // Index 2 is the 4097-byte case, so a case inserted above it would shift this check to another
  // request.
  EXPECT_EQ(check_raw_head(cases[2].req, kOrigin, kSecret, 4096).message,
            "the body is 4097 bytes, more than the limit of 4096 bytes");
}

// ------------------------------------------------------------------ live

int connect_to(int port) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  // Port and address go into the struct in network byte order, hence htons and htonl.
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  return s;
}

void send_all(int s, std::string_view data) {
  while (!data.empty()) {
    // send may take only part of the data, so the loop drops what was taken and goes on.
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would
    // end the test program.
    ssize_t n = ::send(s, data.data(), data.size(), MSG_NOSIGNAL);
    // A peer that refuses early may close while data is still going out, so a failed send just
    // ends the sending. The caller judges by what it reads.
    if (n <= 0) return;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

// What the peer sends until it closes, or until `timeout`; `closed` tells which.
std::string read_until_close(int s, std::chrono::milliseconds timeout, bool* closed = nullptr) {
  std::string out;
  const auto until = Clock::now() + timeout;
  if (closed) *closed = false;
  char buf[65536];
  while (Clock::now() < until) {
    pollfd p{s, POLLIN, 0};
    // The deadline can pass between the loop's check and this line. A negative timeout would make
    // poll wait for ever, so the wait is raised to at least 1 ms below.
    int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count());
    // A timeout or an interrupted poll goes back to the loop condition, which alone decides when
    // to give up.
    if (::poll(&p, 1, std::max(left, 1)) <= 0) continue;
    ssize_t n = ::recv(s, buf, sizeof buf, 0);
    // 0 is an orderly close and -1 an error such as a reset. Both count as closed, since a server
    // may reset a connection that still has unread data.
    if (n <= 0) {
      if (closed) *closed = true;
      break;
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

std::string call_head(const std::string& command, std::size_t length, const std::string& extra = "") {
  // The length is given apart from any body, so a test can announce 1000 bytes and send 3. Each
  // line in extra must bring its own CRLF, because the last CRLF here is the blank line that ends
  // the head.
  return "POST /invoke/" + command + " HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: " + kOrigin +
         "\r\nx-tolva-ipc: " + kSecret + "\r\nContent-Length: " + std::to_string(length) + "\r\n" + extra + "\r\n";
}

int status_of(const std::string& response) {
  // "HTTP/1.1 " is 9 characters and the code 3 more, so 12 is the shortest usable answer:
  // "HTTP/1.1 403" gives 403. An empty or cut answer gives 0.
  return response.size() >= 12 && response.rfind("HTTP/1.1 ", 0) == 0 ? std::stoi(response.substr(9, 3)) : 0;
}

std::string body_of(const std::string& response) {
  auto at = response.find("\r\n\r\n");
  return at == std::string::npos ? "" : response.substr(at + 4);
}

// An endpoint whose commands are answered by `answer` (on the endpoint's thread).
struct Live {
  explicit Live(std::function<void(Invoke)> answer, RawEndpointLimits limits = {})
      : ep(
            kOrigin, kSecret,
            [this, answer](Invoke inv) {
              // Counted before the answer, so a test that expects 0 calls also notices a command
              // that started and never answered.
              calls++;
              answer(std::move(inv));
            },
            limits) {
    auto p = ep.start();
    // A constructor cannot use ASSERT, which returns from the function. A failed start is recorded
    // here and leaves port at 0.
    EXPECT_TRUE(p.ok());
    port = p.ok() ? *p : 0;
  }
  // Atomic because commands run on the endpoint's threads while the test reads the count. It
  // stands before ep so that it is built before the endpoint whose handler uses it, and destroyed
  // after it.
  std::atomic<int> calls{0};
  RawEndpoint ep;
  int port = 0;
};

TEST(RawEndpoint, AnswersRawJsonAndErrors) {
  Live live([](Invoke inv) {
    if (inv.command == "echo") {
      // Reversing proves that the bytes of the request came back, and not some fixed answer.
      std::reverse(inv.body.bytes.begin(), inv.body.bytes.end());
      inv.resolver->resolve_raw(std::move(inv.body.bytes));
    } else if (inv.command == "json") {
      // The header is sent as X-Keep and looked up in lower case. The secret count must be 0: the
      // header that let the call in is not handed on to the command.
      inv.resolver->resolve(
          Json{{"keep", inv.body.header("x-keep").value_or("")}, {"secret", inv.body.headers.count("x-tolva-ipc")}});
    } else {
      inv.resolver->reject("Command " + inv.command + " not found");
    }
  });
  struct Case {
    std::string command, body, extra;
    int status;
    // The second echo is 3145728 bytes of x and one y, far more than one socket read, and must
    // come back whole with the y in front.
    std::string answer;
  } cases[] = {
      {"echo", "abcdef", "", 200, "fedcba"},
      {"echo", std::string(3 << 20, 'x') + "y", "", 200, "y" + std::string(3 << 20, 'x')},
      {"json", "", "X-Keep: 1,0\r\n", 200, R"({"keep":"1,0","secret":0})"},
      {"nope", "z", "", 400, "Command nope not found"},
  };
  for (const auto& c : cases) {
    int s = connect_to(live.port);
    send_all(s, call_head(c.command, c.body.size(), c.extra) + c.body);
    auto res = read_until_close(s, 10s);
    ::close(s);
    EXPECT_EQ(status_of(res), c.status) << c.command;
    EXPECT_EQ(body_of(res), c.answer) << c.command;
    // Checked for the rejected command too: without this header the page could not read the error
    // text.
    EXPECT_NE(res.find("Access-Control-Allow-Origin: tolva-app://localhost"), std::string::npos);
  }
}

// A refused caller gets its answer while it is still sending: the body it
// announced is never waited for, and no command runs.
TEST(RawEndpoint, RefusesFromTheHeadBeforeTheBody) {
  RawEndpointLimits limits;
  // 1 << 20 is 1048576, so the length (1 << 20) + 1 below is the smallest one over the limit.
  limits.max_body = 1 << 20;
  Live live([](Invoke inv) { inv.resolver->resolve(nullptr); }, limits);
  struct Case {
    std::string head;
    int status;
    std::string text;
  } cases[] = {
      {"POST /invoke/trim_clip HTTP/1.1\r\nOrigin: tolva-app://localhost\r\nContent-Length: 1073741824\r\n\r\n", 403,
       "not allowed"},
      {call_head("trim_clip", (1 << 20) + 1), 413, "the body is 1048577 bytes, more than the limit of 1048576 bytes"},
      {call_head("trim_clip", 1 << 20, "Expect: 100-continue\r\nX-Other: 1\r\n").replace(0, 4, "PUT "), 405,
       "only POST is served here"},
      {"POST /invoke/x HTTP/1.1\r\nOrigin: tolva-app://localhost\r\nx-tolva-ipc: "
       "0123456789abcdef\r\nTransfer-Encoding: chunked\r\n\r\n",
       411, "the body must come with a Content-Length"},
  };
  for (const auto& c : cases) {
    int s = connect_to(live.port);
    // Only 1000 bytes follow a head that announces up to 1073741824. An endpoint that waited for
    // the rest would send nothing, and the status would read as 0.
    send_all(s, c.head + std::string(1000, 'b'));
    auto res = read_until_close(s, 10s);
    ::close(s);
    EXPECT_EQ(status_of(res), c.status) << c.head;
    EXPECT_EQ(body_of(res), c.text) << c.head;
  }
  EXPECT_EQ(live.calls, 0);
}

// Bounds of one connection: an endless request line, a head that trickles in,
// and a connection that sends nothing are each cut, in about their time.
TEST(RawEndpoint, CutsEndlessSlowAndIdleConnections) {
  RawEndpointLimits limits;
  // Both times are cut far below the 10 s the reads allow, so a close seen in time comes from the
  // endpoint.
  limits.head_time = 600ms;
  limits.idle = 400ms;
  Live live([](Invoke inv) { inv.resolver->resolve(nullptr); }, limits);

  int endless = connect_to(live.port);
  // Twice the head limit with no line end. The size bound or the head time may cut it; the test
  // asks only that it is closed.
  send_all(endless, "POST /invoke/" + std::string(limits.max_head * 2, 'a'));
  bool closed = false;
  read_until_close(endless, 10s, &closed);
  EXPECT_TRUE(closed) << "an endless request line is cut";
  ::close(endless);

  int idle = connect_to(live.port);
  int slow = connect_to(live.port);
  const auto t0 = Clock::now();
  std::thread trickle([slow] {
    const std::string head = call_head("x", 0);
    for (char c : head) {
      if (::send(slow, &c, 1, MSG_NOSIGNAL) <= 0) return;
      // The 150 ms gap is shorter than the 400 ms idle limit, so the idle limit should not be what
      // ends this connection. The head has over 100 characters and would take more than 15 s, so
      // the 600 ms head time has to cut it.
      std::this_thread::sleep_for(150ms);
    }
  });
  read_until_close(idle, 10s, &closed);
  EXPECT_TRUE(closed) << "an idle connection is cut";
  auto res = read_until_close(slow, 10s, &closed);
  // Counted from before the first read, so the bound covers both connections together.
  const auto took = Clock::now() - t0;
  EXPECT_TRUE(closed) << "a trickling head is cut";
  EXPECT_EQ(status_of(res), 0) << "the trickled request never ran";
  EXPECT_LT(took, 5s);
  ::shutdown(slow, SHUT_RDWR);
  // The shutdown above makes the next send fail, so the thread returns without sending the rest.
  // The descriptor is closed only after the join; closed earlier, its number could be reused while
  // the thread still writes to it.
  trickle.join();
  ::close(idle);
  ::close(slow);
  EXPECT_EQ(live.calls, 0);
}

// Calls are served side by side: each command answers only once all of them
// have arrived, which a one-at-a-time endpoint never gets to.
TEST(RawEndpoint, ServesCallsSideBySide) {
  constexpr int kCalls = 40;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::shared_ptr<Resolver>> waiting;
  Live live([&](Invoke inv) {
    // Commands arrive on several threads at once, and this lock keeps the list and its count in
    // step.
    std::lock_guard lock(mu);
    waiting.push_back(inv.resolver);
    // The last arrival answers for all, so 39 of the 40 resolvers are completed from a thread
    // other than the one that brought their call.
    if (waiting.size() == kCalls) {
      for (auto& r : waiting) r->resolve_raw(Bytes{'o', 'k'});
      waiting.clear();
    }
    cv.notify_all();
  });
  std::vector<std::future<std::string>> results;
  // std::launch::async gives each call a thread of its own. Deferred calls would run one after the
  // other inside get(), and the first would wait for 39 others that had not started.
  for (int i = 0; i < kCalls; ++i)
    results.push_back(std::async(std::launch::async, [port = live.port] {
      int s = connect_to(port);
      send_all(s, call_head("wait", 3) + "abc");
      auto res = read_until_close(s, 30s);
      ::close(s);
      return res;
    }));
  for (auto& r : results) EXPECT_EQ(body_of(r.get()), "ok");
}

// stop() with a call waiting for its command, a body half sent and an idle
// connection: each is ended at once and the threads joined; an answer that
// comes after the endpoint has gone is dropped quietly.
TEST(RawEndpoint, StopEndsCallsInFlight) {
  std::promise<std::shared_ptr<Resolver>> held;
  // set_value may be called only once on a promise. That holds here because the half-sent call
  // never completes its body and so should not reach the handler.
  auto live = std::make_unique<Live>([&](Invoke inv) { held.set_value(inv.resolver); });
  int waiting = connect_to(live->port);
  send_all(waiting, call_head("hold", 2) + "ab");
  // Waits until the command has really been handed over. Without this, stop() could run before any
  // call was in flight.
  auto resolver = held.get_future().get();
  int half = connect_to(live->port);
  // 3 of 1000 announced bytes: the endpoint is left waiting for the body when stop() comes.
  send_all(half, call_head("half", 1000) + "abc");
  int idle = connect_to(live->port);

  const auto t0 = Clock::now();
  live->ep.stop();
  const auto took = Clock::now() - t0;
  EXPECT_LT(took, 2s);
  bool closed = false;
  auto res = read_until_close(waiting, 5s, &closed);
  EXPECT_TRUE(closed);
  // Both endings are accepted: a bare close, or a 503 that still got out. A 200 would mean an
  // answer nobody gave.
  EXPECT_TRUE(res.empty() || status_of(res) == 503) << res;
  read_until_close(half, 5s, &closed);
  EXPECT_TRUE(closed);
  read_until_close(idle, 5s, &closed);
  EXPECT_TRUE(closed);
  // The endpoint is destroyed while the test still holds the resolver. The call on the next line
  // must cope with that, because a real command may finish at any time.
  live.reset();
  resolver->resolve_raw(Bytes{'l', 'a', 't', 'e'});
  for (int s : {waiting, half, idle}) ::close(s);
}

}  // namespace
}  // namespace framework
