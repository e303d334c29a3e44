// The bare-metal listener on 192.168.101.1. That address is only ever added
// inside a private network namespace: the test re-runs itself under
// `unshare -n` and does everything (the gRPC services, the listener, the
// clients) in there; it is skipped when no namespace can be created.
#include "http/bare_metal.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "config/config.h"
#include "define/counters.h"
#include "http/stats.h"
#include "rpc/heartbeat_server.h"
#include "rpc/transfer_server.h"
#include "support/http_client.h"
#include "support/log_capture.h"
#include "support/subprocess.h"
#include "zorvik/utils/nameservice/name_container.h"

namespace agent::http {
namespace {

// The outer test sets this when it starts the same binary again under unshare -n. Only its
// presence counts, not its value: the outer test skips when it is set and the inside fixture skips
// when it is not. A plain run therefore goes from the outer test to the new namespace and on to
// the inside tests, without starting itself over and over.
constexpr char kInside[] = "AGENT_BARE_METAL_TEST_IN_NETNS";

// Gives the command's exit status, or -1 when it did not exit normally, for example after a
// signal. std::system blocks, so an address added through it is in place before the next statement
// runs.
int Shell(const std::string& cmd) {
  int st = std::system(cmd.c_str());
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

TEST(BareMetalNetnsTest, RunsInsideAPrivateNetworkNamespace) {
  if (getenv(kInside) != nullptr) GTEST_SKIP() << "inside: the namespace cases run";
  // A trial run with `true`: a missing tool and a refused namespace both give a nonzero status,
  // and both lead to a skip instead of a failure.
  if (Shell("unshare -n true >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "cannot create a network namespace (unshare -n); the bare-metal listener "
                    "is not tested";
  }
  std::string self(4096, '\0');
  // The link names the running binary whatever the working directory or argv[0]. readlink writes
  // no terminating null, so the returned length is what trims the buffer.
  ssize_t n = ::readlink("/proc/self/exe", self.data(), self.size());
  ASSERT_GT(n, 0);
  self.resize(static_cast<size_t>(n));
  // The child's exit status is the whole verdict. The filter keeps the child to the inside
  // fixture, and gtest exits nonzero when one of those tests fails.
  EXPECT_EQ(
      Shell(std::string(kInside) + "=1 unshare -n " + self + " --gtest_filter='BareMetalInside*'"),
      0);
}

class BareMetalInsideTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (getenv(kInside) == nullptr) GTEST_SKIP() << "runs only inside its network namespace";
    // A new network namespace starts with its loopback interface down, and the heartbeat server is
    // reached over loopback.
    ASSERT_EQ(Shell("ip link set lo up"), 0);
    auto port = agent::testing::PickFreePort();
    ASSERT_TRUE(port.ok());
    port_ = *port;
    auto cfg = std::make_shared<config::GlobalConfig>();
    cfg->Ip = "10.1.2.3";
    cfg->Http.Enabled = true;
    cfg->Http.ListenPort = port_;
    cfg->Transfer.Addr = transfer_.addr();
    cfg->Transfer.Timeout = 5;
    cfg->Heartbeat.Timeout = 5;
    cfg->Heartbeat.Ns = "/hb";
    config::SetConfig(cfg);
    // Puts the heartbeat server into the name table by hand, so that no ZooKeeper is needed. The
    // node path lies under the Ns configured above.
    nameservice::NameNodeContent node;
    node.set_ip("127.0.0.1");
    node.set_port(hbs_.port());
    nameservice::SetNameBatch("heartbeatns", {"/hb/n1"}, {node});
  }

  agent::testing::TransferServer transfer_;
  agent::testing::HeartbeatServer hbs_;
  int port_ = 0;
};

TEST_F(BareMetalInsideTest, AbsentAddressIsLoggedThenServedOnceItAppears) {
  agent::testing::LogCapture log;
  // This namespace has no 192.168.101.1 yet.
  HttpServer server;
  // The listener gets a pointer to server. Locals are destroyed in reverse order, so server,
  // declared first, outlives it.
  BareMetalListener listener(&server, kBareMetalHost, port_, absl::Milliseconds(50));
  // The first bind has to fail and be reported. Start is not called again: once the address
  // exists, the listener must bind by itself.
  absl::Status first = listener.Start();
  EXPECT_FALSE(first.ok());
  EXPECT_NE(log.Text().find("[http][startHttp4BareMetal] http server listen 192.168.101.1:" +
                            std::to_string(port_) + " failed, err: listen tcp 192.168.101.1:" +
                            std::to_string(port_) + ": bind: "),
            std::string::npos)
      << log.Text();

  ASSERT_EQ(Shell("ip addr add 192.168.101.1/32 dev lo"), 0);
  // Waits at most 2000 x 10 ms, about 20 s, and leaves as soon as the listener is bound.
  for (int i = 0; i < 2000 && !listener.BoundForTest(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(listener.BoundForTest());

  // k refers to the server's own answer object, so filling it before the first request is enough
  // for the later /klog calls.
  telvar3::KernelLogConfResponse& k = hbs_.klog_answer;
  auto* conf = k.add_klogconfs();
  conf->set_id(3);
  conf->set_name("EXT4-fs error");
  conf->set_shortname("ext4");

  agent::testing::HttpClient c(kBareMetalHost, port_);
  struct Case {
    const char* name;
    const char* method;
    const char* path;
    std::string body;
    int status;
    std::string want;  // the exact body; "" when only the status counts
    int64_t failed_delta;
  } cases[] = {
      {"host", "GET", "/host", "", 200, R"("10.1.2.3")", 0},
      {"upload ok, Cpu metric accepted", "POST", "/upload",
       R"({"SessionId":"s1","Token":"t","MetricValues":[{"Metric":"Cpu","Endpoint":"e","Timestamp":5,"Value":1}]})",
       200, R"({"Message":"ok","RetCode":0,"Total":1,"SessionId":"s1"})", 0},
      {"upload not JSON", "POST", "/upload", "{", 400,
       R"({"Message":"Invalid data Format","RetCode":110102})", 0},
      {"upload wrong message", "POST", "/upload", R"({"MetricValues":"x"})", 400,
       R"({"Message":"Invalid data Format","RetCode":110102})", 0},
      {"upload deeply nested", "POST", "/upload", std::string(100000, '['), 400,
       R"({"Message":"Invalid data Format","RetCode":110102})", 0},
      {"upload empty metric", "POST", "/upload",
       R"({"SessionId":"s2","MetricValues":[{"Metric":"","Endpoint":"e","Timestamp":5}]})", 400,
       R"({"Message":"metric or endpoint is null","RetCode":110103,"Total":1,"SessionId":"s2"})",
       0},
      {"upload bad endpoint", "POST", "/upload",
       R"({"SessionId":"s3","MetricValues":[{"Metric":"m","Endpoint":"a|b","Timestamp":5}]})", 400,
       R"({"Message":"Endpoint contains invalid character, /n or |","RetCode":110110,"Total":1,"SessionId":"s3"})",
       0},
      {"upload timestamp 0", "POST", "/upload",
       R"({"SessionId":"s4","MetricValues":[{"Metric":"m","Endpoint":"e","Timestamp":0}]})", 400,
       R"({"Message":"timestamp invalid, less than or equal zero","RetCode":110112,"Total":1,"SessionId":"s4"})",
       1},
      {"upload without token", "POST", "/upload",
       R"({"SessionId":"s5","MetricValues":[{"Metric":"m","Endpoint":"e","Timestamp":5}]})", 400,
       "", 1},
      {"heartbeat ok", "POST", "/heartbeat", R"({"Count":7})", 200,
       R"({"Message":"ok","RetCode":0})", 0},
      {"heartbeat empty body", "POST", "/heartbeat", "", 400,
       R"({"Message":"Invalid data Format","RetCode":110102})", 0},
      {"heartbeat wrong type", "POST", "/heartbeat", R"({"Count":"7"})", 400,
       R"({"Message":"Invalid data Format","RetCode":110102})", 0},
      {"process", "POST", "/process", R"({"Ip":"x"})", 200,
       R"({"Message":"ok","RetCode":0,"Port":[22],"Process":null})", 0},
      {"klog empty body", "POST", "/klog", "", 200, "", 0},
      {"api routes are not here", "GET", "/api/config", "", 404, "", 0},
      {"profiler closed to mini hosts", "GET", "/debug/pprof/", "", 403, "", 0},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.name);
    // The counter keeps its value between cases, so each case is judged by the difference. If it
    // stands at 0 before "upload timestamp 0", it must read 1 afterwards, and "upload without
    // token" then starts from 1 and must end at 2.
    int64_t before = counters::ThirdPartFailedNum.load();
    auto r = std::string(cs.method) == "GET" ? c.Get(cs.path)
                                             : c.Post(cs.path, cs.body, "application/json");
    ASSERT_TRUE(r.ok()) << r.status();
    EXPECT_EQ(r->status, cs.status) << r->body;
    if (!cs.want.empty()) {
      EXPECT_EQ(r->body, cs.want);
    }
    EXPECT_EQ(counters::ThirdPartFailedNum.load() - before, cs.failed_delta);
  }

  // The relayed request carries the agent's address with its suffix.
  std::vector<telvar3::TransferRequest> sent = transfer_.requests();
  // Of the eight uploads in the table only the first is answered 200. One relayed request
  // therefore shows that the refused ones stopped before the transfer service.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].ip(), "10.1.2.3-minihost");
  std::vector<std::string> calls = hbs_.calls();
  // The heartbeat uses the suffix "-mini", not the "-minihost" of the relayed upload. The list
  // also holds other recorded calls, so it is searched and not compared whole.
  EXPECT_NE(std::find(calls.begin(), calls.end(), "HeartbeatAlive 10.1.2.3-mini"), calls.end());
  EXPECT_NE(std::find(calls.begin(), calls.end(), "KernelLogConf minihost"), calls.end());

  // Neither the body nor its content type is JSON: /klog has to answer without depending on what
  // was posted.
  auto r = c.Post("/klog", "anything", "text/plain");
  ASSERT_TRUE(r.ok()) << r.status();
  auto doc = nlohmann::json::parse(r->body);
  EXPECT_EQ(doc["DataSet"]["KlogConfs"][0],
            (nlohmann::json{{"Id", 3}, {"Name", "EXT4-fs error"}, {"ShortName", "ext4"}}));

  // The heartbeat service down: 110114 for "/heartbeat", 110101 for "/klog".
  hbs_.fail_all = true;
  r = c.Post("/heartbeat", R"({"Count":1})", "application/json");
  ASSERT_TRUE(r.ok()) << r.status();
  EXPECT_EQ(r->body, R"({"Message":"Invalid data Format","RetCode":110114})");
  r = c.Post("/klog", "", "application/json");
  ASSERT_TRUE(r.ok()) << r.status();
  EXPECT_EQ(r->body, R"({"Message":"Error data","RetCode":110101})");
  listener.Stop();
}

}  // namespace
}  // namespace agent::http
