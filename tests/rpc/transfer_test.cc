/*
 * Runs Update and StringUpdate end to end against in-process Transfer servers and checks what
 * arrives, which node is called and what the counters say. UseConfig publishes a config with
 * either a fixed address or an empty one; with an empty one the node comes from the "transferns"
 * list that SetNodes fills, by the ring and the agent's ip. The connection pool, counters, config
 * and node list outlive a test, so tests compare counter differences, reset the pool where its
 * content matters, and empty the node list when done.
 */
#include "rpc/transfer.h"

#include <gtest/gtest.h>

#include "config/config.h"
#include "define/counters.h"
#include "prom/gauges.h"
#include "re2/re2.h"
#include "rpc/grpc_cache.h"
#include "rpc/hash_ring.h"
#include "rpc/transfer_route.h"
#include "rpc/transfer_server.h"
#include "zorvik/utils/nameservice/name_container.h"

namespace agent::rpc {
namespace {

using agent::testing::TransferServer;

// Empties the process-wide transfer pool of what earlier tests left there.
void ResetPool() {
  // The addresses are collected first so that a single ClearConn call drops them all.
  std::vector<std::string> addrs;
  for (const auto& [addr, n] : GGrpcCache().GetConnNums()) addrs.push_back(addr);
  GGrpcCache().ClearConn(addrs);
}

// Replaces the whole config, so values set by an earlier test do not linger. An empty `addr` sends
// Update to the name service, where `ip` decides the node.
void UseConfig(const std::string& addr, int64_t timeout = 5, const std::string& ip = "10.1.2.3") {
  auto cfg = std::make_shared<config::GlobalConfig>();
  cfg->Ip = ip;
  cfg->Transfer.Addr = addr;
  cfg->Transfer.Timeout = timeout;
  cfg->Transfer.Token = "tok0123456";
  config::SetConfig(cfg);
}

// Makes `servers` the current "transferns" nodes (none: an empty list).
void SetNodes(const std::vector<TransferServer*>& servers) {
  std::vector<std::string> paths;
  std::vector<nameservice::NameNodeContent> records;
  for (size_t i = 0; i < servers.size(); ++i) {
    paths.push_back("/transfer/n" + std::to_string(i));
    nameservice::NameNodeContent rec;
    rec.set_ip("127.0.0.1");
    rec.set_port(static_cast<uint32_t>(servers[i]->port()));
    records.push_back(rec);
  }
  nameservice::SetNameBatch("transferns", paths, records);
}

// The node the ring of `servers` gives `ip`.
TransferServer* RingNode(const std::vector<TransferServer*>& servers, const std::string& ip) {
  HashRing ring;
  for (auto* s : servers) ring.Add(s->addr());
  // The lookup fails on an empty ring, in which case no server matches and the result is null.
  auto addr = ring.Get(ip);
  for (auto* s : servers) {
    if (addr.ok() && s->addr() == *addr) return s;
  }
  return nullptr;
}

// Update calls each server answered or refused, in the order given.
std::vector<int> Calls(const std::vector<TransferServer*>& servers) {
  std::vector<int> out;
  for (auto* s : servers) out.push_back(s->calls());
  return out;
}

// Values and timestamps rise with the index, so a test can tell the order: item 2 has value 2 and
// time 1700000002.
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
  // The counter keeps what earlier tests added, so only the difference is checked.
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
  // No batch id was passed, so Update makes one itself: a version 4 UUID, with 4 leading the third
  // group and 8, 9, a or b leading the fourth.
  EXPECT_TRUE(RE2::FullMatch(
      req.sessionid(), "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
  // All three values count as sent, although the server reported two of them as invalid.
  EXPECT_EQ(counters::TransferSuccessNum.load() - before, 3);
  EXPECT_EQ(counters::TransferCurrentLatency.load(), 42);
  // The maximum may come from an earlier call, hence no exact value.
  EXPECT_GE(counters::TransferMaxLatency.load(), 42);
  EXPECT_GE(counters::TransferCreateGrpcConnections.load(), 1);
  EXPECT_EQ(prom::TransferConnectionsCreateGauge().WithLabelValues({"TransferCreate"}).Value(),
            static_cast<double>(counters::TransferCreateGrpcConnections.load()));
}

TEST(TransferTest, FailedUpdateClearsItsNode) {
  TransferServer a;
  // Idle connections from earlier tests would blur the counts below.
  ResetPool();
  UseConfig(a.addr());
  MetricBatch batch = Batch(1);
  ASSERT_TRUE(Update(batch, 0).ok());
  // The successful call gave its connection back, so one is idle.
  ASSERT_EQ(GGrpcCache().GetConnNums()[a.addr()], 1);
  a.fail_all = true;
  absl::Status st = Update(batch, 1);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(std::string(st.message()).find("Unavailable"), std::string::npos) << st;
  // The failure removes the node's whole entry; an entry with a count of 0 would still be found
  // here.
  EXPECT_EQ(GGrpcCache().GetConnNums().count(a.addr()), 0u);
  // The next attempt dials the node afresh.
  a.fail_all = false;
  const int64_t dialled = counters::TransferCreateGrpcConnections.load();
  ASSERT_TRUE(Update(batch, 2).ok());
  EXPECT_EQ(counters::TransferCreateGrpcConnections.load(), dialled + 1);
  // The server lists accepted requests only: the first attempt and the last, not the refused one
  // between them.
  EXPECT_EQ(a.requests().size(), 2u);
}

TEST(TransferTest, ZeroTimeoutFails) {
  TransferServer server;
  UseConfig(server.addr(), /*timeout=*/0);
  MetricBatch batch = Batch(1);
  // A timeout of 0 leaves the call no time at all, and it must not be taken to mean "no limit".
  EXPECT_FALSE(Update(batch, 0).ok());
  EXPECT_TRUE(server.requests().empty());
}

TEST(TransferTest, NoAddressFailsWithNameServiceError) {
  UseConfig("");
  // With no configured address and no registered node, there is nowhere left to get an address
  // from.
  SetNodes({});
  MetricBatch batch = Batch(1);
  absl::Status st = Update(batch, 0);
  EXPECT_EQ(st.message(), "get transfer addr from zk failed");
}

TEST(TransferTest, EachAgentSendsToItsRingNode) {
  TransferServer a, b, c;
  const std::vector<TransferServer*> all = {&a, &b, &c};
  SetNodes(all);
  for (const char* ip : {"10.1.2.3", "10.9.8.7", "192.168.4.20", "127.0.0.12", "127.0.0.13"}) {
    SCOPED_TRACE(ip);
    // The fixed address is left empty so that the ring chooses the node for this ip.
    UseConfig("", 5, ip);
    TransferServer* want = RingNode(all, ip);
    ASSERT_NE(want, nullptr);
    // Call counts add up over the ips, so each round starts from the current ones. Only the wanted
    // node gains 3; comparing the whole list also shows that the other nodes got nothing.
    std::vector<int> expected = Calls(all);
    for (size_t i = 0; i < all.size(); ++i) expected[i] += all[i] == want ? 3 : 0;
    for (int i = 0; i < 3; ++i) {
      MetricBatch batch = Batch(1);
      ASSERT_TRUE(Update(batch, 0).ok());
    }
    EXPECT_EQ(Calls(all), expected);
    EXPECT_GE(GGrpcCache().GetConnNums()[want->addr()], 1);
  }
  // The servers end with this test, so their addresses must not stay registered for later ones.
  SetNodes({});
}

TEST(TransferTest, FailedNodeIsPassedOverForTheBatchAndHeldOff) {
  TransferServer a, b, c;
  const std::vector<TransferServer*> all = {&a, &b, &c};
  SetNodes(all);
  UseConfig("");
  TransferServer* first = RingNode(all, "10.1.2.3");
  ASSERT_NE(first, nullptr);
  std::vector<TransferServer*> rest;
  for (auto* s : all) {
    if (s != first) rest.push_back(s);
  }
  // The ring without the first node gives the one that the retry should reach.
  TransferServer* second = RingNode(rest, "10.1.2.3");
  first->fail_all = true;

  MetricBatch batch = Batch(2);
  EXPECT_FALSE(Update(batch, 0, "batch-1").ok());
  // One Update makes one attempt: it fails without trying another node, and the retry is left to
  // the caller.
  EXPECT_EQ(first->calls(), 1);
  EXPECT_TRUE(GTransferRoute().HeldOff().contains(first->addr()));
  // The retry goes to the next node of the ring.
  ASSERT_TRUE(Update(batch, 1, "batch-1").ok());
  EXPECT_EQ(first->calls(), 1);
  ASSERT_EQ(second->requests().size(), 1u);
  // The batch id given to Update travels as the request's SessionId.
  EXPECT_EQ(second->requests()[0].sessionid(), "batch-1");
  // A new batch passes over the failed node while it is held off.
  first->fail_all = false;
  MetricBatch next = Batch(1);
  // "batch-2" has no failure of its own and the node would answer again, so only the hold-off
  // keeps it away.
  ASSERT_TRUE(Update(next, 0, "batch-2").ok());
  EXPECT_EQ(first->calls(), 1);
  EXPECT_EQ(second->requests().size(), 2u);
  SetNodes({});
}

TEST(TransferTest, BatchFailingOnEveryNodeStartsOver) {
  TransferServer a, b;
  const std::vector<TransferServer*> all = {&a, &b};
  SetNodes(all);
  UseConfig("");
  TransferServer* first = RingNode(all, "10.1.2.3");
  ASSERT_NE(first, nullptr);
  TransferServer* other = first == &a ? &b : &a;
  a.fail_all = true;
  b.fail_all = true;
  MetricBatch batch = Batch(1);
  // Three attempts on two nodes go first, other, first: the third starts over because the batch
  // has failed on both, giving 2 calls and 1.
  for (int attempt = 0; attempt < 3; ++attempt) {
    EXPECT_FALSE(Update(batch, attempt, "batch-all").ok());
  }
  EXPECT_EQ(first->calls(), 2);
  EXPECT_EQ(other->calls(), 1);
  SetNodes({});
}

TEST(TransferTest, JoiningNodeTakesOnlyTheAgentsItsRingGivesIt) {
  TransferServer a, b, c;
  const std::vector<TransferServer*> two = {&a, &b};
  const std::vector<TransferServer*> three = {&a, &b, &c};
  // One agent the new node takes and one it leaves where it was.
  std::string moving, staying;
  for (int i = 1; i < 250 && (moving.empty() || staying.empty()); ++i) {
    const std::string ip = "10.0.0." + std::to_string(i);
    (RingNode(three, ip) == &c ? moving : staying) = ip;
  }
  ASSERT_FALSE(moving.empty() || staying.empty());
  // A new ring member only takes keys over; it never shifts a key between the old members.
  ASSERT_EQ(RingNode(two, staying), RingNode(three, staying));

  SetNodes(two);
  // The moving agent goes from a or b to c, while the staying one has the same server before and
  // after.
  struct Case {
    std::string ip;
    TransferServer* before;
    TransferServer* after;
  } cases[] = {{moving, RingNode(two, moving), &c},
               {staying, RingNode(two, staying), RingNode(two, staying)}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.ip);
    UseConfig("", 5, tc.ip);
    // Both agents may share a server, so the count is taken just before each update.
    const size_t got = tc.before->requests().size();
    MetricBatch batch = Batch(1);
    ASSERT_TRUE(Update(batch, 0).ok());
    EXPECT_EQ(tc.before->requests().size(), got + 1);
  }
  // The same agents send again once c has joined; no restart or reset comes between.
  SetNodes(three);
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.ip);
    UseConfig("", 5, tc.ip);
    const size_t got = tc.after->requests().size();
    MetricBatch batch = Batch(1);
    ASSERT_TRUE(Update(batch, 0).ok());
    EXPECT_EQ(tc.after->requests().size(), got + 1);
  }
  SetNodes({});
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
  // The arguments are total, invalid, latency, message and session id, in the order in which they
  // are printed.
  EXPECT_EQ(ResponseJson(3, 0, 7, "ok", "s-1"),
            R"({"Total":3,"Invalid":0,"Latency":7,"Message":"ok","SessionId":"s-1"})");
  telvar3::TransferStringRequest req;
  req.set_sessionid("s");
  req.set_ip("1.2.3.4");
  // The token is set here but does not appear in the expected text: the log rendering leaves it
  // out.
  req.set_token("secret-tok");
  auto* v = req.add_metricvalues();
  v->set_metric("m");
  v->set_value("x");
  // Fields never set are still printed, endpoint and tags as empty strings and timestamp as 0.
  EXPECT_EQ(
      formatTransferStringRequest(req),
      R"({"sessionid":"s","ip":"1.2.3.4","metricvalues":[{"metric":"m","endpoint":"","tags":"","value":"x","timestamp":0}]})");
}

}  // namespace
}  // namespace agent::rpc
