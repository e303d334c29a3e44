/*
 * Runs the transfer client against in-process TransferServer instances and checks what arrived
 * there, what status came back and which counters moved. The configuration, the connection pool
 * and the counters are process-wide, so a test that calls Update or StringUpdate installs its own
 * configuration first, and counters are compared as differences or lower bounds where earlier
 * tests may have raised them.
 */
#include "rpc/transfer.h"

#include <gtest/gtest.h>

#include "config/config.h"
#include "define/counters.h"
#include "prom/gauges.h"
#include "re2/re2.h"
#include "rpc/grpc_cache.h"
#include "rpc/transfer_server.h"

namespace agent::rpc {
namespace {

using agent::testing::TransferServer;

// Empties the process-wide transfer pool of what earlier tests left there.
void ResetPool() {
  std::vector<std::string> addrs;
  for (const auto& [addr, n] : GGrpcCache().GetConnNums()) addrs.push_back(addr);
  GGrpcCache().ClearConn(addrs);
}

// Installs a fresh configuration in place of the current one. Pooled connections are left alone,
// which lets a test switch the address while an idle connection to the old one remains.
void UseConfig(const std::string& addr, int64_t timeout = 5) {
  auto cfg = std::make_shared<config::GlobalConfig>();
  cfg->Ip = "10.1.2.3";
  cfg->Transfer.Addr = addr;
  cfg->Transfer.Timeout = timeout;
  cfg->Transfer.Token = "tok0123456";
  config::SetConfig(cfg);
}

// Value i is stamped 1700000000 + i, so index 2 carrying 1700000002 shows that the order was kept.
MetricBatch Batch(int n) {
  MetricBatch b;
  for (int i = 0; i < n; ++i) {
    MetricValue* v = b.Add();
    v->set_metric("sys.test");
    v->set_value(i);
    v->set_timestamp(1700000000 + i);
  }
  return b;
}

TEST(TransferTest, EmptyBatchSucceedsWithoutAnyCall) {
  UseConfig("");  // no address anywhere: a lookup would fail
  MetricBatch empty;
  EXPECT_TRUE(Update(empty, 0).ok());
}

TEST(TransferTest, UpdateDeliversRequestAndCounts) {
  TransferServer server;
  server.invalid = 2;  // invalid values do not fail the call
  server.latency = 42;
  UseConfig(server.addr());
  int64_t before = counters::TransferSuccessNum.load();
  MetricBatch batch = Batch(3);
  ASSERT_TRUE(Update(batch, 0).ok());
  EXPECT_EQ(batch.size(), 3);  // handed back to the caller
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  const auto& req = reqs[0];
  EXPECT_EQ(req.ip(), "10.1.2.3");
  EXPECT_EQ(req.token(), "tok0123456");
  EXPECT_EQ(req.metricvalues_size(), 3);
  EXPECT_EQ(req.metricvalues(2).timestamp(), 1700000002);
  EXPECT_TRUE(RE2::FullMatch(
      req.sessionid(), "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
  // All 3 values count as successes although the server reported 2 of them invalid.
  EXPECT_EQ(counters::TransferSuccessNum.load() - before, 3);
  EXPECT_EQ(counters::TransferCurrentLatency.load(), 42);
  EXPECT_GE(counters::TransferMaxLatency.load(), 42);
  EXPECT_GE(counters::TransferCreateGrpcConnections.load(), 1);
  EXPECT_EQ(prom::TransferConnectionsCreateGauge().WithLabelValues({"TransferCreate"}).Value(),
            static_cast<double>(counters::TransferCreateGrpcConnections.load()));
}

TEST(TransferTest, FailedUpdateClearsTheReusedNode) {
  TransferServer a, b;
  // With the pool emptied, the connection made to a below is the one idle entry the second Update
  // can reuse.
  ResetPool();
  // An idle connection to a sits in the pool; the configured node is b.
  UseConfig(a.addr());
  MetricBatch batch = Batch(1);
  ASSERT_TRUE(Update(batch, 0).ok());
  ASSERT_EQ(GGrpcCache().GetConnNums()[a.addr()], 1);
  a.fail_all = true;
  UseConfig(b.addr());
  absl::Status st = Update(batch, 1);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(std::string(st.message()).find("Unavailable"), std::string::npos) << st;
  EXPECT_EQ(GGrpcCache().GetConnNums().count(a.addr()), 0u);
  // No call at b shows that the failed attempt went over the pooled connection to a, and that
  // Update did not retry on b by itself.
  EXPECT_EQ(b.calls(), 0);
  // The next attempt dials the configured node afresh.
  ASSERT_TRUE(Update(batch, 2).ok());
  EXPECT_EQ(b.requests().size(), 1u);
}

// A timeout of 0 fails the call; it does not mean waiting without limit.
TEST(TransferTest, ZeroTimeoutFails) {
  TransferServer server;
  UseConfig(server.addr(), /*timeout=*/0);
  MetricBatch batch = Batch(1);
  EXPECT_FALSE(Update(batch, 0).ok());
  EXPECT_TRUE(server.requests().empty());
}

TEST(TransferTest, NoAddressFailsWithNameServiceError) {
  UseConfig("");
  // One value is enough to get past the empty-batch shortcut, which succeeds under this same
  // configuration.
  MetricBatch batch = Batch(1);
  absl::Status st = Update(batch, 0);
  EXPECT_EQ(st.message(), "get transfer addr from zk failed");
}

TEST(TransferTest, StringUpdateDeliversTextValues) {
  TransferServer server;
  UseConfig(server.addr());
  telvar3::TransferStringRequest_MetricValue v;
  v.set_metric("m");
  v.set_value("up");
  v.set_timestamp(5);
  ASSERT_TRUE(StringUpdate({v}).ok());
  ASSERT_EQ(server.string_requests().size(), 1u);
  EXPECT_EQ(server.string_requests()[0].metricvalues(0).value(), "up");
  EXPECT_EQ(server.string_requests()[0].token(), "tok0123456");
}

TEST(TransferTest, LogRenderings) {
  EXPECT_EQ(ResponseJson(3, 0, 7, "ok", "s-1"),
            R"({"Total":3,"Invalid":0,"Latency":7,"Message":"ok","SessionId":"s-1"})");
  telvar3::TransferStringRequest req;
  req.set_sessionid("s");
  req.set_ip("1.2.3.4");
  // The token is set but absent from the expected text, while the unset endpoint, tags and
  // timestamp still appear as empty strings and 0.
  req.set_token("secret-tok");
  auto* v = req.add_metricvalues();
  v->set_metric("m");
  v->set_value("x");
  EXPECT_EQ(
      formatTransferStringRequest(req),
      R"({"sessionid":"s","ip":"1.2.3.4","metricvalues":[{"metric":"m","endpoint":"","tags":"","value":"x","timestamp":0}]})");
}

}  // namespace
}  // namespace agent::rpc
