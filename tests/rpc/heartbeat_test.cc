/*
 * Drives the heartbeat client operations against in-process servers and checks which node receives
 * a request, what the request and answer carry, and how failures come back. A test publishes its
 * servers with SetNodes and installs a config with Configure, in either order but before the first
 * call. The node is picked by hashing the configured ip on a ring of the published addresses.
 * Config, node records, counters and the keyword list are shared by the whole process, so tests
 * set what they need and compare counters as differences.
 */
#include "rpc/heartbeat.h"

#include <gtest/gtest.h>

#include "config/config.h"
#include "define/counters.h"
#include "funcs/klog_keywords.h"
#include "rpc/grpc_cache.h"
#include "rpc/hash_ring.h"
#include "rpc/heartbeat_server.h"
#include "zorvik/utils/nameservice/name_container.h"

namespace agent::rpc {
namespace {

using agent::testing::HeartbeatServer;

// Installs a fresh config, so fields not set here have their defaults. The timeout counts in
// seconds: with 1, an answer delayed by 1500 ms is too late.
void Configure(const std::string& ip, int64_t timeout) {
  auto cfg = std::make_shared<config::GlobalConfig>();
  cfg->Ip = ip;
  cfg->Heartbeat.Timeout = timeout;
  cfg->Heartbeat.Ns = "/hb";
  config::SetConfig(cfg);
}

// Registers the servers as the heartbeat nodes.
void SetNodes(const std::vector<HeartbeatServer*>& servers) {
  // The two vectors run in parallel: the record at an index belongs to the path at the same index.
  std::vector<std::string> paths;
  std::vector<nameservice::NameNodeContent> records;
  for (HeartbeatServer* s : servers) {
    nameservice::NameNodeContent n;
    n.set_ip("127.0.0.1");
    n.set_port(s->port());
    // All servers share one ip, so the port is what keeps the paths distinct.
    paths.push_back("/hb/n" + std::to_string(s->port()));
    records.push_back(n);
  }
  // The batch stands for the full set of nodes. Tests rely on this to drop a server by publishing
  // a list without it.
  nameservice::SetNameBatch("heartbeatns", paths, records);
}

// The four operations once each.
void CallAll() {
  // Each operation sends one request, so one CallAll adds 4 entries to the calls() of the node
  // that serves it.
  EXPECT_TRUE(MineHeartbeatAlive(1, "10.0.0.9").ok());
  EXPECT_TRUE(ReportVersion("10.0.0.9", "2.4.4").ok());
  EXPECT_TRUE(MinePlugins("10.0.0.9").ok());
  EXPECT_TRUE(MineKernelLogKeywords("10.0.0.9").ok());
}

TEST(HeartbeatTest, OneAgentStaysOnItsRingNode) {
  HeartbeatServer a, b;
  SetNodes({&a, &b});
  // Whatever ip the request carries, the node follows the configured ip.
  for (const std::string ip : {"10.1.2.3", "10.1.2.4", "192.168.7.7"}) {
    SCOPED_TRACE(ip);
    Configure(ip, 5);
    // Ports change from run to run, so the owner of an ip cannot be written down in advance. The
    // test builds the ring from the same addresses and asks it.
    HashRing ring;
    ring.Add(a.addr());
    ring.Add(b.addr());
    auto chosen = ring.Get(ip);
    ASSERT_TRUE(chosen.ok());
    HeartbeatServer& mine = *chosen == a.addr() ? a : b;
    HeartbeatServer& other = *chosen == a.addr() ? b : a;
    // Both servers live through all three rounds and keep their records, so only the growth
    // counts: two CallAll of 4 requests give 8 on one node and 0 on the other.
    const size_t before_mine = mine.calls().size(), before_other = other.calls().size();
    CallAll();
    CallAll();
    EXPECT_EQ(mine.calls().size() - before_mine, 8u);
    EXPECT_EQ(other.calls().size(), before_other);
  }
  // When the chosen node leaves, the ring sends everything to the other.
  Configure("10.1.2.3", 5);
  HashRing ring;
  ring.Add(a.addr());
  ring.Add(b.addr());
  auto chosen = ring.Get("10.1.2.3");
  ASSERT_TRUE(chosen.ok());
  // Picks the node that was not chosen, so the calls below succeed only if the client gives up its
  // former choice.
  HeartbeatServer& stays = *chosen == a.addr() ? b : a;
  SetNodes({&stays});
  const size_t before = stays.calls().size();
  CallAll();
  EXPECT_EQ(stays.calls().size() - before, 4u);
}

TEST(HeartbeatTest, RequestsCarryTheirFields) {
  HeartbeatServer s;
  SetNodes({&s});
  Configure("10.1.2.3", 5);
  auto alive = MineHeartbeatAlive(7, "10.9.9.9");
  ASSERT_TRUE(alive.ok()) << alive.status();
  EXPECT_EQ(alive->count(), 7);
  EXPECT_EQ(alive->ip(), "10.9.9.9");
  // The timestamp comes from the server's clock, so the expected text takes it from the answer.
  EXPECT_EQ(AgentAliveResponseJson(*alive), R"({"Ip":"10.9.9.9","Count":7,"TimeStamp":)" +
                                                std::to_string(alive->timestamp()) + "}");
  ASSERT_TRUE(ReportVersion("10.9.9.9", "2.4.4").ok());
  auto plugins = MinePlugins("10.9.9.9");
  ASSERT_TRUE(plugins.ok());
  EXPECT_EQ(plugins->monitorports_size(), 1);
  EXPECT_EQ(s.calls(),
            (std::vector<std::string>{"HeartbeatAlive 10.9.9.9", "ReportVersion 10.9.9.9 2.4.4",
                                      "MonitorItems 10.9.9.9"}));
  EXPECT_EQ(s.counts(), (std::vector<int64_t>{7}));
}

TEST(HeartbeatTest, KernelLogResponseIsLoggedWithoutModifyTimeAndReturnedWhole) {
  HeartbeatServer s;
  auto* k1 = s.klog_answer.add_klogconfs();
  k1->set_id(1);
  k1->set_name("oom");
  k1->set_content("Out of memory");
  k1->set_modifytime(1700000000);
  k1->set_shortname("oom");
  auto* k2 = s.klog_answer.add_klogconfs();
  k2->set_id(2);
  k2->set_name("io <err>");
  k2->set_content("I/O error");
  k2->set_modifytime(1700000001);
  SetNodes({&s});
  Configure("10.1.2.3", 5);
  auto resp = MineKernelLogKeywords("10.1.2.3");
  ASSERT_TRUE(resp.ok()) << resp.status();
  ASSERT_EQ(resp->klogconfs_size(), 2);
  EXPECT_EQ(resp->klogconfs(0).modifytime(), 1700000000);
  EXPECT_EQ(resp->klogconfs(1).modifytime(), 1700000001);
  EXPECT_EQ(KlogResponseJson(*resp),
            R"({"Items":[{"Id":1,"Name":"oom","Content":"Out of memory","ShortName":"oom"},)"
            R"({"Id":2,"Name":"io \u003cerr\u003e","Content":"I/O error","ShortName":""}],)"
            R"("SessionId":")" +
                resp->sessionid() + R"("})");
  // With no entries, Items is null and not an empty array.
  telvar3::KernelLogConfResponse empty;
  EXPECT_EQ(KlogResponseJson(empty), R"({"Items":null,"SessionId":""})");
}

TEST(HeartbeatTest, FailuresAreReturnedNotRetried) {
  HeartbeatServer s;
  SetNodes({&s});
  Configure("10.1.2.3", 1);
  s.fail_all = true;
  auto alive = MineHeartbeatAlive(1, "10.1.2.3");
  EXPECT_EQ(alive.status().code(), absl::StatusCode::kUnavailable);
  // One recorded call after the failure shows that the client did not try again.
  EXPECT_EQ(s.calls().size(), 1u);
  // An answer later than heartbeat.timeout is a deadline failure.
  s.fail_all = false;
  s.delay_ms = 1500;
  EXPECT_EQ(ReportVersion("10.1.2.3", "2.4.4").code(), absl::StatusCode::kDeadlineExceeded);
  s.delay_ms = 0;
  // No node known: the name service's error.
  nameservice::SetNameBatch("heartbeatns", {}, {});
  EXPECT_EQ(MinePlugins("10.1.2.3").status().message(), "shortname length to zk node empty");
}

TEST(HeartbeatTest, NewConnectionsAreCounted) {
  HeartbeatServer s;
  SetNodes({&s});
  Configure("10.1.2.3", 5);
  // Earlier tests may have raised this counter, so the check is on the difference: two calls, one
  // new connection.
  const int64_t before = counters::HbsCreateGrpcConnections.load();
  ASSERT_TRUE(MineHeartbeatAlive(1, "10.1.2.3").ok());
  ASSERT_TRUE(MineHeartbeatAlive(2, "10.1.2.3").ok());  // the idle connection is reused
  EXPECT_EQ(counters::HbsCreateGrpcConnections.load() - before, 1);
}

TEST(HeartbeatTest, KernelLogKeywordsFromTheServiceReplaceTheList) {
  HeartbeatServer hbs;
  Configure("10.0.0.9", 5);
  SetNodes({&hbs});

  auto* k = hbs.klog_answer.add_klogconfs();
  k->set_id(7);
  k->set_name("Hardware Error");
  k->set_shortname("hw");
  k->set_modifytime(1700000000);
  funcs::KlogConfPointer().SetLocal({});
  // Starts with an entry of id 1. Finding just id 7 afterwards shows that the service's answer
  // replaces the list and is not appended to it.
  funcs::KlogConfPointer().Replace({{1, "old", "", "old"}});
  funcs::KlogConfInited.store(true);
  ASSERT_TRUE(LoadKernelLogKeywords("10.0.0.9").ok());
  std::vector<funcs::KlogConf> items = funcs::KlogConfPointer().items();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].Id, 7);
  EXPECT_EQ(items[0].Name, "Hardware Error");
  EXPECT_EQ(items[0].ShortName, "hw");
  EXPECT_TRUE(funcs::KlogConfInited.load());

  // A failed call keeps the list.
  hbs.fail_all = true;
  EXPECT_FALSE(LoadKernelLogKeywords("10.0.0.9").ok());
  EXPECT_EQ(funcs::KlogConfPointer().items().size(), 1u);
}

}  // namespace
}  // namespace agent::rpc
