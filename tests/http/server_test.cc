// The routes on a real server on 127.0.0.1 with a port chosen by the kernel,
// called over HTTP; and the server's own rules: HEAD, bodyless POSTs, the
// head deadline, the connection cap, the full pool, exclusive binding and
// accept errors.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <atomic>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "absl/synchronization/notification.h"
#include "config/config.h"
#include "http/http_server.h"
#include "http/routes.h"
#include "support/http_client.h"
#include "support/wait.h"

namespace agent::http {
namespace {

using agent::testing::HttpClient;
using agent::testing::RawConn;

// The virtual hooks let a derived fixture change options, limits or routes. They take effect
// because SetUp() runs after construction, when the overrides are already in place.
class ServerTest : public ::testing::Test {
 protected:
  virtual RouteOptions Options() { return {}; }
  virtual HttpServerOptions ServerOptions() { return {}; }
  virtual ConnectionLimits Limits() { return {}; }
  virtual void AddRoutes(Router&) {}

  void SetUp() override {
    // A fresh record for each test keeps edits made through the debug routes from reaching the
    // next one. The token is there so that a leak can be searched for.
    auto cfg = std::make_shared<config::GlobalConfig>();
    cfg->Zk = "127.0.0.1:2181";
    cfg->Transfer.Token = "secret-token";
    config::SetConfig(cfg);
    auto router = std::make_shared<Router>();
    InstallRoutes(*router, Options());
    router->Get("/throw", [](const Request&) -> Answer { throw std::runtime_error("boom"); });
    AddRoutes(*router);
    server_ = std::make_unique<HttpServer>(ServerOptions());
    // Port 0 lets the kernel choose, and Listen returns the port it got. The router is filled
    // before this call, so no request can meet a half-built table.
    auto port = server_->Listen("127.0.0.1", 0, router, Limits());
    ASSERT_TRUE(port.ok()) << port.status();
    port_ = *port;
  }
  // Stopping here, and not in a destructor, ends the handlers while the members of derived
  // fixtures that they use still exist.
  void TearDown() override { server_->Stop(); }

  HttpClient Client() const { return HttpClient("127.0.0.1", port_); }
  RawConn Raw() const {
    RawConn c;
    // A fatal assertion cannot be used in a function that returns a value, so a failed connect is
    // only recorded and the caller still gets the connection.
    EXPECT_TRUE(c.Connect("127.0.0.1", port_).ok());
    return c;
  }
  // Sends `request` on a connection of its own and reads until the server
  // closes it.
  std::string Exchange(const std::string& request) const {
    // The request must make the server close, through "Connection: close" or by being malformed.
    // Otherwise the read waits its full 10 seconds and the test fails.
    RawConn c = Raw();
    EXPECT_TRUE(c.Write(request));
    bool closed = false;
    std::string out = c.ReadUntilClosed(absl::Seconds(10), &closed);
    EXPECT_TRUE(closed) << out;
    return out;
  }

  std::unique_ptr<HttpServer> server_;
  int port_ = 0;
};

TEST_F(ServerTest, EveryRouteStatusAndType) {
  struct Case {
    const char* method;
    const char* path;
    int status;
    const char* type_prefix;  // "" for any
  };
  // A wrong method gives the same 404 as an unknown path, and "/api/" is not "/api". The two push
  // routes differ on the same "{}" body: /api/update refuses it with 400, /api/upload takes it
  // with 200.
  const Case cases[] = {
      {"GET", "/api", 200, "application/json"},
      {"GET", "/api/config", 200, "application/json"},
      {"GET", "/api/collect", 200, "application/json"},
      {"GET", "/api/version", 200, "application/json"},
      {"GET", "/api/stats", 200, "application/json"},
      {"GET", "/api/metrics", 200, "text/plain; version=0.0.4"},
      {"GET", "/api/cache?type=disk", 200, "application/json"},
      {"GET", "/api/cache?type=proc", 200, "application/json"},
      {"GET", "/api/cache", 200, "application/json"},
      {"GET", "/debug/zk?addr=127.0.0.1:2181", 200, "application/json"},
      {"GET", "/debug/transfer?addr=/t", 200, "application/json"},
      {"POST", "/api/update", 400, "text/plain"},
      {"POST", "/api/upload", 200, "application/json"},
      {"GET", "/debug/pprof/", 200, "text/plain"},
      {"GET", "/debug/pprof/heap", 200, "text/plain"},
      {"GET", "/debug/pprof/goroutine", 200, "text/plain"},
      {"GET", "/debug/pprof/threadcreate", 200, "text/plain"},
      {"GET", "/debug/pprof/block", 200, "text/plain"},
      {"GET", "/debug/pprof/mutex", 200, "text/plain"},
      {"GET", "/debug/pprof/trace", 200, "text/plain"},
      {"GET", "/debug/pprof/cmdline", 200, "text/plain"},
      {"GET", "/debug/pprof/symbol", 200, "text/plain"},
      {"POST", "/debug/pprof/symbol", 200, "text/plain"},
      {"GET", "/debug/pprof/profile?seconds=x", 400, "text/plain"},
      {"GET", "/nothing", 404, ""},
      {"POST", "/api/config", 404, ""},
      {"GET", "/api/update", 404, ""},
      {"GET", "/api/", 404, ""},
      {"PUT", "/api/version", 404, ""},
  };
  auto c = Client();
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.method) + " " + k.path);
    auto res = std::string(k.method) == "GET" ? c.Get(k.path)
                                              : c.Send(k.method, k.path, "{}", "application/json");
    ASSERT_TRUE(res.ok()) << res.status();
    EXPECT_EQ(res->status, k.status);
    // Searching backwards from position 0 is a starts-with test. An empty prefix matches at 0
    // whatever the header holds, so the 404 rows accept any type.
    EXPECT_EQ(res->Header("Content-Type").rfind(k.type_prefix, 0), 0u)
        << res->Header("Content-Type");
  }
}

TEST_F(ServerTest, ConfigNeverShowsTheToken) {
  auto res = Client().Get("/api/config");
  ASSERT_TRUE(res.ok()) << res.status();
  // The whole body is searched for the value, which also catches a token shown under another key;
  // the check below covers the key itself.
  EXPECT_EQ(res->body.find("secret-token"), std::string::npos);
  auto j = nlohmann::json::parse(res->body);
  EXPECT_EQ(j["zk"], "127.0.0.1:2181");
  EXPECT_FALSE(j["transfer"].contains("token"));
  EXPECT_EQ(j["http"]["remote_admin"], false);
}

TEST_F(ServerTest, ThrowingHandlerAnswers500AndServerGoesOn) {
  auto c = Client();
  auto res = c.Get("/throw");
  ASSERT_TRUE(res.ok()) << res.status();
  EXPECT_EQ(res->status, 500);
  // The answer is a fixed text: the exception's own "boom" must not reach the caller.
  EXPECT_EQ(res->body, "internal server error");
  auto again = c.Get("/api/version");
  ASSERT_TRUE(again.ok()) << again.status();
  EXPECT_EQ(again->status, 200);
}

TEST_F(ServerTest, BadInputGetsClear4xx) {
  auto c = Client();
  const std::string huge_header(100 * 1024, 'a');
  // 9 KiB is 9216 bytes, just above the 8192 allowed for a line, while the 100 KiB text is far
  // beyond it. The pair checks both a narrow and a gross excess.
  const std::string long_header(9 * 1024, 'a');
  const std::string huge_body(9u << 20, 'x');
  // The brackets balance, so this is well-formed JSON whose 100,000 levels would exhaust the stack
  // of a parser that recurses without a limit.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  agent::testing::Headers many;
  for (int i = 0; i < 101; ++i) many.emplace_back("X-H" + std::to_string(i), "v");
  struct Case {
    const char* name;
    std::function<absl::StatusOr<httpc::Response>()> call;
    int status;
  };
  // The status tells which part was too big: 400 for headers, 414 for the request line, 413 for
  // the body. The calls are stored as functions and run in the loop, so a failure is reported
  // under its case name. The POST to /debug/transfer gets 404 because that route only takes GET;
  // its body plays no part.
  const Case cases[] = {
      {"huge header",
       [&] {
         return c.Get("/api/version", {{"X-Big", huge_header}});
       },
       400},
      {"header line over 8 KiB",
       [&] {
         return c.Get("/api/version", {{"X-Big", long_header}});
       },
       400},
      {"101 header lines", [&] { return c.Get("/api/version", many); }, 400},
      {"huge request line", [&] { return c.Get("/api/version?x=" + huge_header); }, 414},
      {"request line over 8 KiB", [&] { return c.Get("/api/version?x=" + long_header); }, 414},
      {"body over the limit", [&] { return c.Post("/api/update", huge_body, "application/json"); },
       413},
      {"deep nesting to a push route",
       [&] { return c.Post("/api/update", deep, "application/json"); }, 400},
      {"not JSON to /debug/transfer",
       [&] { return c.Post("/debug/transfer", "{{{", "text/plain"); }, 404},
      {"invalid UTF-8 in the query", [&] { return c.Get("/debug/transfer?addr=%FF%FE"); }, 200},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto res = k.call();
    ASSERT_TRUE(res.ok()) << res.status();
    EXPECT_EQ(res->status, k.status);
  }
  auto res = c.Get("/debug/transfer?addr=%FF%FE");
  ASSERT_TRUE(res.ok());
  EXPECT_EQ(res->body, "\"\\ufffd\\ufffd\"");
  EXPECT_TRUE(nlohmann::json::accept(res->body)) << res->body;
  // Exchange also checks that the server closes the connection after such a request. The search
  // can only give 0 or npos here, so "not npos" means the answer starts with the 400 line.
  EXPECT_NE(Exchange("NOT A REQUEST\r\n\r\n").rfind("HTTP/1.1 400 ", 0), std::string::npos);
  // Still serving.
  auto ok = Client().Get("/api/version");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->status, 200);
}

TEST_F(ServerTest, LoopbackCallerReachesAdminRoutes) {
  // The remote case is decided by AdminAllowed (routes_test); over loopback
  // the administrative routes answer.
  auto res = Client().Get("/debug/zk?addr=127.0.0.1:2182");
  ASSERT_TRUE(res.ok());
  EXPECT_EQ(res->status, 200);
  // The server runs in this process, so an edit made over HTTP can be read straight from the
  // configuration.
  EXPECT_EQ(config::Config()->Zk, "127.0.0.1:2182");
}

TEST_F(ServerTest, ConcurrentStatsEachWhole) {
  std::string a, b;
  // Each thread writes only its own string, and both are read after the joins. A failed request
  // leaves its string empty, which the parser below rejects, so it cannot pass unnoticed.
  std::thread ta([&] {
    auto r = Client().Get("/api/stats");
    if (r.ok()) a = r->body;
  });
  std::thread tb([&] {
    auto r = Client().Get("/api/stats");
    if (r.ok()) b = r->body;
  });
  ta.join();
  tb.join();
  for (const std::string* s : {&a, &b}) {
    auto j = nlohmann::json::parse(*s);
    EXPECT_EQ(j.size(), 8u);
  }
}

TEST_F(ServerTest, HeadAnswersAsGetWithoutBodyAndNeverChangesState) {
  auto get = Client().Get("/api/version");
  ASSERT_TRUE(get.ok());
  const std::string head =
      Exchange("HEAD /api/version HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << head;
  // The length must be that of the GET body although no body is sent. The raw connection is used
  // so that stray bytes after the head would be seen.
  EXPECT_NE(head.find("Content-Length: " + std::to_string(get->body.size()) + "\r\n"),
            std::string::npos)
      << head;
  EXPECT_EQ(head.substr(head.size() - 4), "\r\n\r\n") << "a body followed the head: " << head;

  struct Case {
    const char* target;
  };
  // These GET routes change state, so HEAD is refused with 405 instead of running the handler and
  // dropping its body.
  const Case cases[] = {
      {"/debug/zk?addr=changed"}, {"/debug/transfer?addr=changed"}, {"/api/reload"}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.target);
    auto res = Client().Head(k.target);
    ASSERT_TRUE(res.ok()) << res.status();
    EXPECT_EQ(res->status, 405);
    EXPECT_EQ(res->Header("Allow"), "GET");
  }
  // Still the values from SetUp(), which gives no Transfer.Ns; a handler that ran for HEAD would
  // have left "changed" here.
  EXPECT_EQ(config::Config()->Zk, "127.0.0.1:2181");
  EXPECT_EQ(config::Config()->Transfer.Ns, "");
}

TEST_F(ServerTest, BodylessPostGetsTheRouteAnswer) {
  struct Case {
    const char* path;
    std::string want;
  };
  const Case cases[] = {
      {"/api/update", "value type is not float64 or string"},
      {"/api/upload", R"({"Message":"Invalid data Format","RetCode":110102})"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.path);
    // The request has neither a Content-Length nor a Transfer-Encoding, which in HTTP/1.1 means an
    // empty body. The server must hand it to the route at once and not wait for data, so the 400
    // and its text are the route's own.
    const std::string out = Exchange(std::string("POST ") + k.path +
                                     " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(out.rfind("HTTP/1.1 400 ", 0), 0u) << out;
    EXPECT_EQ(out.substr(out.find("\r\n\r\n") + 4), k.want);
  }
}

TEST_F(ServerTest, SecondListenerOnTheSamePortIsRefused) {
  auto router = std::make_shared<Router>();
  HttpServer other;
  auto second = other.Listen("127.0.0.1", port_, router);
  ASSERT_FALSE(second.ok());
  // The text is compared whole, so it must name the address and port as well as the cause.
  EXPECT_EQ(second.status().message(),
            "listen tcp 127.0.0.1:" + std::to_string(port_) + ": bind: address already in use");
  // The first keeps serving.
  auto res = Client().Get("/api/version");
  ASSERT_TRUE(res.ok());
  EXPECT_EQ(res->status, 200);
}

// Short deadlines, a cap of 4 connections, a pool of one thread and no queue.
class TightServerTest : public ServerTest {
 protected:
  HttpServerOptions ServerOptions() override {
    HttpServerOptions o;
    o.loop_threads = 1;  // connections become idle in the order they came
    o.max_connections = 4;
    // With one thread and no queue, a single running pool request fills the pool, and the next one
    // has nowhere to wait.
    o.pool_threads = 1;
    o.pool_queue = 0;
    return o;
  }
  ConnectionLimits Limits() override {
    ConnectionLimits l;
    l.head_timeout = absl::Milliseconds(300);
    l.body_timeout = absl::Milliseconds(300);
    // Much longer than the 10 seconds a test waits for a close, so an idle connection that goes
    // away in that time was closed by the cap and not by this timeout.
    l.idle_timeout = absl::Seconds(30);
    return l;
  }
  void AddRoutes(Router& r) override {
    // The handler reports that it has started, then holds the only pool thread until the test
    // releases it. Running on the pool keeps the loop free for other routes. A Notification may be
    // notified only once, so at most one /block request per test may reach the handler.
    r.Get(
        "/block",
        [this](const Request&) {
          entered_.Notify();
          release_.WaitForNotification();
          return Answer{200, kText, "released"};
        },
        Runs::kOnPool);
  }

  // A test that starts /block must notify release_ before joining its client thread, or both wait
  // for each other.
  absl::Notification entered_, release_;
};

TEST_F(TightServerTest, ATrickledHeadIsCutAtItsDeadline) {
  RawConn c = Raw();
  const std::string request =
      "GET /api/version HTTP/1.1\r\nHost: x\r\nX-Slow: " + std::string(200, 'a') + "\r\n\r\n";
  // One byte every 20 ms would take 4 s; the deadline is 300 ms from the
  // first byte, however steadily the bytes come.
  bool cut = false;
  // The close may show up in a failed write or in the read, so either counts. The 20 ms read also
  // sets the pace: 300 ms allow about 15 bytes, which ends inside the request line.
  for (char ch : request) {
    if (!c.Write(std::string(1, ch))) {
      cut = true;
      break;
    }
    bool closed = false;
    c.ReadUntilClosed(absl::Milliseconds(20), &closed);
    if (closed) {
      cut = true;
      break;
    }
  }
  EXPECT_TRUE(cut) << "the whole head was accepted byte by byte";
}

TEST_F(TightServerTest, AtTheCapTheLongestIdleConnectionIsClosed) {
  std::vector<RawConn> idle;
  // A connect returns before the server has accepted, so each connection is waited for until it is
  // counted. That makes idle[0] certainly the oldest.
  for (int i = 0; i < 4; ++i) {
    idle.push_back(Raw());
    ASSERT_TRUE(
        agent::testing::WaitUntil([&] { return server_->OpenConnections() == idle.size(); }));
  }
  // This is the fifth connection with a cap of four. It must be served, at the cost of the one
  // that has been idle longest.
  auto res = Client().Get("/api/version");
  ASSERT_TRUE(res.ok()) << res.status();
  EXPECT_EQ(res->status, 200);
  bool closed = false;
  idle[0].ReadUntilClosed(absl::Seconds(10), &closed);
  EXPECT_TRUE(closed) << "the oldest idle connection stayed open";
  // The count is polled because the closed connection may still be included for a moment.
  EXPECT_TRUE(agent::testing::WaitUntil([&] { return server_->OpenConnections() <= 4; }))
      << server_->OpenConnections();
}

TEST_F(TightServerTest, AFullPoolAnswers503AtOnce) {
  absl::StatusOr<httpc::Response> first;
  // The first request blocks until the release, so it needs a thread of its own.
  std::thread t([&] { first = Client().Get("/block"); });
  // Only once the handler has started is the pool thread surely taken; without this wait the
  // second request could get there first.
  entered_.WaitForNotification();
  auto second = Client().Get("/block");
  ASSERT_TRUE(second.ok()) << second.status();
  EXPECT_EQ(second->status, 503);
  // A route on the loop still answers.
  auto version = Client().Get("/api/version");
  ASSERT_TRUE(version.ok());
  EXPECT_EQ(version->status, 200);
  release_.Notify();
  t.join();
  ASSERT_TRUE(first.ok()) << first.status();
  EXPECT_EQ(first->status, 200);
  EXPECT_EQ(first->body, "released");
}

TEST_F(ServerTest, AcceptErrorsArePausedAndRetried) {
#ifdef AGENT_UNDER_SANITIZER
  // The sanitizers' own checks open pipes (UBSan tests memory with one), so
  // with no descriptor left they report errors that are not there.
  GTEST_SKIP() << "needs every descriptor taken, which the sanitizers' checks cannot bear";
#endif
  // Sockets made first; then no descriptor is left for accept (EMFILE).
  std::vector<int> fds;
  // These are created while descriptors are still available, because connect() needs no new one
  // later.
  for (int i = 0; i < 3; ++i) {
    fds.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_GE(fds.back(), 0);
  }
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  int highest = 0;
  // fcntl fails on a number that is not open, so this finds the highest one in use. The fixed
  // bound keeps the scan short where the limit is huge.
  for (int fd = 0; fd < 65536 && fd < static_cast<int>(saved.rlim_cur); ++fd) {
    if (::fcntl(fd, F_GETFD) != -1) highest = fd;
  }
  rlimit tight = saved;
  // The limit is one above the highest allowed number: if 12 is the highest open descriptor, a
  // limit of 13 permits 0 to 12 and nothing new above.
  tight.rlim_cur = static_cast<rlim_t>(highest + 1);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  std::vector<int> holes;  // lower free descriptors taken too
  // The limit does not stop reuse of free numbers below it, so they are filled until open() fails.
  // Otherwise accept would take one of them.
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) holes.push_back(fd);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port_));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The kernel completes the handshake into the listen queue on its own, so these succeed although
  // the server cannot accept yet.
  for (int fd : fds) {
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
  }
  // The loop meets EMFILE and pauses, more than once.
  const bool paused =
      agent::testing::WaitUntil([&] { return server_->AcceptPausesForTest() >= 2; },
                                std::chrono::seconds(10), std::chrono::milliseconds(5));
  // Descriptors and limit are restored before the result is asserted, so a failure does not leave
  // the rest of the test program without descriptors.
  for (int fd : holes) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_TRUE(paused);
  // The connections that waited in the queue must now be accepted and answered, which shows that
  // pausing lost none of them.
  for (int fd : fds) {
    const std::string req = "GET /api/version HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    // MSG_NOSIGNAL turns a closed peer into an error return, where SIGPIPE would end the whole
    // test program.
    ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
    // The receive timeout makes a connection that is never served fail after 10 seconds instead of
    // hanging the test.
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    char buf[64] = {};
    // One byte less than the zeroed buffer is read, so the text stays terminated for the
    // std::string below.
    const ssize_t n = ::recv(fd, buf, sizeof(buf) - 1, 0);
    EXPECT_GT(n, 0);
    EXPECT_EQ(std::string(buf).rfind("HTTP/1.1 200 OK", 0), 0u) << buf;
    ::close(fd);
  }
}

TEST_F(TightServerTest, ClosingTheListenersFreesThePortWhileAHandlerRuns) {
  absl::StatusOr<httpc::Response> first;
  std::thread t([&] { first = Client().Get("/block"); });
  entered_.WaitForNotification();
  // Only the listening sockets go; the connection with the blocked handler stays. With the
  // listener still open, the bind below would be refused as in
  // SecondListenerOnTheSamePortIsRefused.
  server_->CloseListeners();
  // Another server binds the port at once; the request in flight is still
  // answered by this one.
  HttpServer next;
  auto bound = next.Listen("127.0.0.1", port_, std::make_shared<Router>());
  EXPECT_TRUE(bound.ok()) << bound.status();
  release_.Notify();
  t.join();
  ASSERT_TRUE(first.ok()) << first.status();
  EXPECT_EQ(first->body, "released");
}

// The same server, treating every caller as remote.
class RemoteCallerTest : public ServerTest {
 protected:
  RouteOptions Options() override {
    RouteOptions o;
    o.local_caller = [](std::string_view) { return false; };
    return o;
  }
};

TEST_F(RemoteCallerTest, AdministrativeRoutesNeedRemoteAdmin) {
  struct Case {
    const char* path;
    bool remote_admin;
    int status;
  };
  // The order matters for the final checks: the only permitted edit, /debug/zk?addr=y, comes after
  // the refused ones.
  const Case cases[] = {
      {"/api/reload", false, 403},       {"/debug/transfer?addr=/x", false, 403},
      {"/debug/zk?addr=x", false, 403},  {"/debug/pprof/", false, 403},
      {"/debug/pprof/heap", false, 403}, {"/debug/pprof/cmdline", false, 403},
      {"/api/config", false, 200},       {"/api/version", false, 200},
      {"/api/stats", false, 200},        {"/api/metrics", false, 200},
      {"/debug/zk?addr=y", true, 200},   {"/debug/pprof/heap", true, 200},
      {"/api/status", false, 403},       {"/api/status", true, 200},
  };
  auto c = Client();
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.path) + (k.remote_admin ? " remote_admin" : ""));
    // The flag is changed in the running configuration without restarting the server, so it has to
    // be looked up for each request. Only this field is touched, which lets an earlier edit of Zk
    // survive to the end.
    config::UpdateConfig([&](config::GlobalConfig& g) { g.Http.RemoteAdmin = k.remote_admin; });
    auto res = c.Get(k.path);
    ASSERT_TRUE(res.ok()) << res.status();
    EXPECT_EQ(res->status, k.status);
  }
  // Refused edits change nothing.
  EXPECT_EQ(config::Config()->Zk, "y");
  // The only call that names a new transfer path was refused, so the value is still the empty one
  // from SetUp().
  EXPECT_EQ(config::Config()->Transfer.Ns, "");
}

}  // namespace
}  // namespace agent::http
