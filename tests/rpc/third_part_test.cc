/*
 * Checks how points pushed by third parties are forwarded, by ThirdPartUpload on the ordinary path
 * and ThirdPartGaryUpload on the gray one. A test sets the ordinary address with UseConfig or the
 * gray node with RegisterGray, builds points with Request, uploads them, and compares the status,
 * the result map and what the server received. The fixture gives each test its own log and an
 * emptied name service. Counters live on between tests, so success numbers are compared as
 * differences.
 */
#include "rpc/third_part.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "config/config.h"
#include "define/counters.h"
#include "re2/re2.h"
#include "rpc/transfer_server.h"
#include "zorvik/log/logger.h"
#include "zorvik/utils/nameservice/name_container.h"

namespace agent::rpc {
namespace {

using agent::testing::TransferServer;

// The shape of a version 4 UUID in lower case: the third group starts with 4 and the fourth with
// 8, 9, a or b.
constexpr char kUuid[] = "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}";

// The agent's token differs from the ones the requests carry, so a test can tell which of the two
// was sent. An empty addr means that no transfer address is configured.
void UseConfig(const std::string& addr) {
  auto cfg = std::make_shared<config::GlobalConfig>();
  cfg->Ip = "10.1.2.3";
  cfg->Transfer.Addr = addr;
  cfg->Transfer.Timeout = 5;
  cfg->Transfer.Token = "agent-own-token";
  config::SetConfig(cfg);
}

// A null server publishes an empty batch, which leaves the gray path without a node.
void RegisterGray(const TransferServer* server) {
  std::vector<std::string> paths;
  std::vector<nameservice::NameNodeContent> records;
  if (server != nullptr) {
    nameservice::NameNodeContent n;
    n.set_ip("127.0.0.1");
    n.set_port(server->port());
    paths.push_back("/gray/n1");
    records.push_back(n);
  }
  nameservice::SetNameBatch("transfergray", paths, records);
}

// Builds n points that differ in value and timestamp: n = 3 gives values 0, 1, 2 and timestamps
// 1700000000 to 1700000002. The empty default ip leaves that field for the upload to fill in.
telvar3::TransferRequest Request(int n, const std::string& token = "pusher-secret-token",
                                 const std::string& session = "s-1", const std::string& ip = "") {
  telvar3::TransferRequest req;
  req.set_token(token);
  req.set_sessionid(session);
  req.set_ip(ip);
  for (int i = 0; i < n; ++i) {
    auto* v = req.add_metricvalues();
    v->set_metric("app.req.count");
    v->set_endpoint("host-a");
    v->set_value(i);
    v->set_timestamp(1700000000 + i);
  }
  return req;
}

class ThirdPartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running side by side out of each other's directories.
    dir_ =
        std::filesystem::temp_directory_path() / ("third_part_test_" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir_);
    EXPECT_TRUE(log::InitLogger(dir_.string(), "agent_", ".log", 50, "INFO").ok());
    // Without this, gray nodes registered by an earlier test would still be found.
    nameservice::ResetNameContainerForTest();
  }
  void TearDown() override {
    log::ResetForTest();
    std::filesystem::remove_all(dir_);
  }
  std::string Log() {
    // Lines still buffered by the logger would be missing from the file without the flush.
    log::Flush();
    std::ifstream in(log::CurrentFile());
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::filesystem::path dir_;
};

TEST_F(ThirdPartTest, OutcomesOfTheOrdinaryPath) {
  TransferServer server;
  struct Case {
    const char* name;
    int values;
    const char* token;
    int64_t invalid;  // the service's answer
    bool fail_call;
    bool ok;
    nlohmann::json want;  // the whole result map
    int calls;
  };
  // Valid is Total minus Invalid, as in 3 - 1 = 2, and Invalid appears only when points were
  // rejected. A partly rejected batch is still a success; a batch rejected whole is an error with
  // a RetCode.
  const Case cases[] = {
      {"accepted", 3, "tok", 0, false, true, {{"Total", 3}, {"Valid", 3}, {"SessionId", "s-1"}}, 1},
      {"partly rejected",
       3,
       "tok",
       1,
       false,
       true,
       {{"Total", 3},
        {"Valid", 2},
        {"Invalid", 1},
        {"SessionId", "s-1"},
        {"Message", "points total:3,invalid num:1"}},
       1},
      {"all rejected",
       3,
       "tok",
       3,
       false,
       false,
       {{"Total", 3},
        {"Valid", 0},
        {"Invalid", 3},
        {"SessionId", "s-1"},
        {"Message", "points total:3,invalid num:3"},
        {"RetCode", 110109}},
       1},
      {"no token",
       2,
       "",
       0,
       false,
       false,
       {{"Total", 2},
        {"Valid", 0},
        {"SessionId", "s-1"},
        {"Message", "Third part request token is empty"},
        {"RetCode", 110107}},
       0},
      {"empty",
       0,
       "tok",
       0,
       false,
       true,
       {{"Total", 0},
        {"Valid", 0},
        {"SessionId", "s-1"},
        {"Message", "empty point"},
        {"RetCode", 110104}},
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UseConfig(server.addr());
    server.invalid = c.invalid;
    // One server serves all rows, so each row looks at the growth. Rows without a token or without
    // points expect 0, because they are settled before any call is made.
    const int before = server.calls();
    auto req = Request(c.values, c.token);
    UploadOutcome out = ThirdPartUpload(req, 0);
    EXPECT_EQ(out.status.ok(), c.ok) << out.status;
    // Compares the whole map, so an unexpected extra key fails the row as well.
    EXPECT_EQ(out.result, c.want) << out.result.dump();
    // The empty batch has a Message and a RetCode although its status is ok, so the status text is
    // compared for failing rows only.
    if (!c.ok && c.want.contains("Message")) {
      EXPECT_EQ(out.status.message(), c.want["Message"].get<std::string>());
    }
    EXPECT_EQ(server.calls() - before, c.calls);
  }
}

TEST_F(ThirdPartTest, FailedCallAndMissingAddressAreReportedWithTheirCodes) {
  {
    TransferServer server;
    server.fail_all = true;
    UseConfig(server.addr());
    auto req = Request(1);
    UploadOutcome out = ThirdPartUpload(req, 0);
    EXPECT_FALSE(out.status.ok());
    EXPECT_EQ(out.result["RetCode"], 110108);
    // The text of the failed call must survive inside Message, so the pusher can see the cause.
    EXPECT_NE(out.result["Message"].get<std::string>().find("injected failure"), std::string::npos);
  }
  UseConfig("");  // neither transfer.addr nor a name-service node
  auto req = Request(1);
  UploadOutcome out = ThirdPartUpload(req, 0);
  EXPECT_EQ(out.status.message(), "get transfer addr from zk failed");
  EXPECT_EQ(out.result["RetCode"], 110105);
  EXPECT_NE(Log().find("[grpc][ThirdPartUpdate] get transfer addr from zk failed:"),
            std::string::npos);
}

TEST_F(ThirdPartTest, FillsIpAndSessionIdButReportsTheSessionIdAsReceived) {
  TransferServer server;
  UseConfig(server.addr());
  auto req = Request(2, "tok", /*session=*/"", /*ip=*/"");
  UploadOutcome out = ThirdPartUpload(req, 0);
  ASSERT_TRUE(out.status.ok()) << out.status;
  // The result repeats the empty id that came in, while the server below receives a generated one.
  // The upload must therefore keep the received id before filling the field.
  EXPECT_EQ(out.result["SessionId"], "");
  auto got = server.requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].ip(), "10.1.2.3");
  EXPECT_TRUE(RE2::FullMatch(got[0].sessionid(), kUuid)) << got[0].sessionid();
  EXPECT_EQ(got[0].token(), "tok");  // the pusher's token, not the agent's

  // A caller's own Ip is passed on.
  auto own = Request(1, "tok", "s-2", "10.9.9.9");
  ASSERT_TRUE(ThirdPartUpload(own, 0).status.ok());
  EXPECT_EQ(server.requests().back().ip(), "10.9.9.9");
}

TEST_F(ThirdPartTest, CountersFollowSuccessfulCalls) {
  TransferServer server;
  UseConfig(server.addr());
  server.latency = 7;
  server.invalid = 1;
  const int64_t success = counters::ThirdPartSuccessNum.load();
  auto req = Request(4);
  ASSERT_TRUE(ThirdPartUpload(req, 0).status.ok());
  // The success counter grows by all 4 points sent, including the one the service rejected.
  EXPECT_EQ(counters::ThirdPartSuccessNum.load() - success, 4);
  // Latency and rejected points are checked as plain values, so figures left by an earlier test
  // must not add to them. The maximum may come from an earlier test, hence only a lower bound.
  EXPECT_EQ(counters::ThirdPartCurrentLatency.load(), 7);
  EXPECT_GE(counters::ThirdPartMaxLatency.load(), 7);
  EXPECT_EQ(counters::ThirdPartInvalidPoints.load(), 1);
}

TEST_F(ThirdPartTest, GrayPathAsksTheNameServiceEvenWithTransferAddr) {
  TransferServer main_server;
  TransferServer gray_server;
  // The configured address points to the main server, which must stay at 0 calls: the gray path
  // takes its address from the name service alone.
  UseConfig(main_server.addr());
  RegisterGray(&gray_server);
  gray_server.invalid = 1;
  const int64_t gray_success = counters::ThirdPartGraySuccessNum.load();
  auto req = Request(3);
  UploadOutcome out = ThirdPartGaryUpload(req, 0);
  ASSERT_TRUE(out.status.ok()) << out.status;
  // The gray result spells its key SessionID, where the ordinary path has SessionId. Code that
  // reads both results has to know the two spellings.
  EXPECT_EQ(out.result, (nlohmann::json{
                            {"Total", 3},
                            {"Valid", 2},
                            {"Invalid", 1},
                            {"SessionID", "s-1"},
                            {"Message", "points total:3,invalid num:1"},
                        }));
  EXPECT_EQ(gray_server.calls(), 1);
  EXPECT_EQ(main_server.calls(), 0);
  EXPECT_EQ(counters::ThirdPartGraySuccessNum.load() - gray_success, 3);

  // With all points rejected the gray path fails like the ordinary one, but puts no RetCode in the
  // map.
  gray_server.invalid = 3;
  auto all = Request(3);
  out = ThirdPartGaryUpload(all, 0);
  EXPECT_EQ(out.status.message(), "points total:3,invalid num:3");
  EXPECT_FALSE(out.result.contains("RetCode"));

  RegisterGray(nullptr);
  auto none = Request(1);
  out = ThirdPartGaryUpload(none, 0);
  // With no gray node, the status and the Message in the map carry different texts, so each is
  // checked by itself.
  EXPECT_EQ(out.status.message(), "get UpdateGary addr from zk failed");
  EXPECT_EQ(out.result["Message"], "get transfer addr from zk failed");
  EXPECT_FALSE(out.result.contains("RetCode"));
}

TEST_F(ThirdPartTest, LogLinesNeverCarryTheToken) {
  TransferServer server;
  UseConfig(server.addr());
  auto req = Request(1, "pusher-secret-token");
  ASSERT_TRUE(ThirdPartUpload(req, 0).status.ok());
  RegisterGray(&server);
  auto gray = Request(1, "pusher-secret-token");
  ASSERT_TRUE(ThirdPartGaryUpload(gray, 0).status.ok());
  // The server still gets the real token, so hiding it in the log must not change the request that
  // is sent.
  EXPECT_EQ(server.requests().back().token(), "pusher-secret-token");
  const std::string log = Log();
  EXPECT_NE(log.find("[grpc][ThirdPartUpdate] request to transfer: " + server.addr() + ",body: "),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("[grpc][ThirdPartGaryUpload] response from transfer: "), std::string::npos);
  // Finding the metric name shows that the body was logged, so the missing token below is not just
  // due to a missing body.
  EXPECT_NE(log.find("app.req.count"), std::string::npos);
  EXPECT_EQ(log.find("pusher-secret-token"), std::string::npos) << log;
}

}  // namespace
}  // namespace agent::rpc
