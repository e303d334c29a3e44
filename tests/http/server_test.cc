// The routes on a real server on 127.0.0.1 with a port chosen by the kernel,
// called over HTTP.
#include "http/http_server.h"

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/config.h"
#include "http/routes.h"

namespace agent::http {
namespace {

class ServerTest : public ::testing::Test {
 protected:
  virtual ServerOptions Options() { return {}; }

  void SetUp() override {
    auto cfg = std::make_shared<config::GlobalConfig>();
    cfg->Zk = "127.0.0.1:2181";
    cfg->Transfer.Token = "secret-token";
    config::SetConfig(cfg);
    InstallRoutes(server_, Options());
    server_.Get("/throw", Recover([](const httplib::Request&, httplib::Response& res) {
                  res.set_content("half written", "text/plain");
                  throw std::runtime_error("boom");
                }));
    port_ = server_.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  void TearDown() override {
    server_.stop();
    thread_.join();
  }
  httplib::Client Client() {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(30, 0);
    return c;
  }

  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

TEST_F(ServerTest, EveryRouteStatusAndType) {
  struct Case {
    const char* method;
    const char* path;
    int status;
    const char* type_prefix;  // "" for any
  };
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
  };
  auto c = Client();
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.method) + " " + k.path);
    auto res = std::string(k.method) == "GET" ? c.Get(k.path) : c.Post(k.path, "{}", "application/json");
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, k.status);
    EXPECT_EQ(res->get_header_value("Content-Type").rfind(k.type_prefix, 0), 0u)
        << res->get_header_value("Content-Type");
  }
}

TEST_F(ServerTest, ConfigNeverShowsTheToken) {
  auto res = Client().Get("/api/config");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body.find("secret-token"), std::string::npos);
  auto j = nlohmann::json::parse(res->body);
  EXPECT_EQ(j["zk"], "127.0.0.1:2181");
  EXPECT_FALSE(j["transfer"].contains("token"));
  EXPECT_EQ(j["http"]["remote_admin"], false);
}

TEST_F(ServerTest, ThrowingHandlerAnswers500AndServerGoesOn) {
  auto c = Client();
  auto res = c.Get("/throw");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500);
  EXPECT_EQ(res->body.find("half written"), std::string::npos);
  auto again = c.Get("/api/version");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200);
}

TEST_F(ServerTest, BadInputGetsClear4xx) {
  auto c = Client();
  struct Case {
    const char* name;
    std::function<httplib::Result()> call;
    int low, high;  // accepted status range
  };
  const std::string huge_header(100 * 1024, 'a');
  const std::string huge_body(9u << 20, 'x');
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const Case cases[] = {
      {"huge header", [&] { return c.Get("/api/version", {{"X-Big", huge_header}}); }, 400, 400},
      {"huge request line", [&] { return c.Get("/api/version?x=" + huge_header); }, 414, 414},
      {"body over the limit", [&] { return c.Post("/api/update", huge_body, "application/json"); },
       413, 413},
      {"deep nesting to a push route",
       [&] { return c.Post("/api/update", deep, "application/json"); }, 400, 400},
      {"not JSON to /debug/transfer", [&] { return c.Post("/debug/transfer", "{{{", "text/plain"); },
       404, 404},
      {"invalid UTF-8 in the query",
       [&] { return c.Get("/debug/transfer?addr=%FF%FE"); }, 200, 200},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto res = k.call();
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_GE(res->status, k.low);
    EXPECT_LE(res->status, k.high);
  }
  auto res = c.Get("/debug/transfer?addr=%FF%FE");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "\"\\ufffd\\ufffd\"");
  EXPECT_TRUE(nlohmann::json::accept(res->body)) << res->body;
  // Still serving.
  auto ok = Client().Get("/api/version");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
}

TEST_F(ServerTest, LoopbackCallerReachesAdminRoutes) {
  // The remote case is decided by AdminAllowed (routes_test); over loopback
  // the administrative routes answer.
  auto res = Client().Get("/debug/zk?addr=127.0.0.1:2182");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(config::Config()->Zk, "127.0.0.1:2182");
}

TEST_F(ServerTest, ConcurrentStatsEachWhole) {
  std::string a, b;
  std::thread ta([&] { auto r = Client().Get("/api/stats"); if (r) a = r->body; });
  std::thread tb([&] { auto r = Client().Get("/api/stats"); if (r) b = r->body; });
  ta.join();
  tb.join();
  for (const std::string* s : {&a, &b}) {
    auto j = nlohmann::json::parse(*s);
    EXPECT_EQ(j.size(), 8u);
  }
}

// The same server, treating every caller as remote.
class RemoteCallerTest : public ServerTest {
 protected:
  ServerOptions Options() override {
    ServerOptions o;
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
  const Case cases[] = {
      {"/api/reload", false, 403},
      {"/debug/transfer?addr=/x", false, 403},
      {"/debug/zk?addr=x", false, 403},
      {"/debug/pprof/", false, 403},
      {"/debug/pprof/heap", false, 403},
      {"/debug/pprof/cmdline", false, 403},
      {"/api/config", false, 200},
      {"/api/version", false, 200},
      {"/api/stats", false, 200},
      {"/api/metrics", false, 200},
      {"/debug/zk?addr=y", true, 200},
      {"/debug/pprof/heap", true, 200},
  };
  auto c = Client();
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.path) + (k.remote_admin ? " remote_admin" : ""));
    config::UpdateConfig([&](config::GlobalConfig& g) { g.Http.RemoteAdmin = k.remote_admin; });
    auto res = c.Get(k.path);
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, k.status);
  }
  // Refused edits change nothing.
  EXPECT_EQ(config::Config()->Zk, "y");
  EXPECT_EQ(config::Config()->Transfer.Ns, "");
}

}  // namespace
}  // namespace agent::http
