/*
 * Checks a pool of gRPC connections kept per node address. GetOneConn hands out a lease that tells
 * whether its connection was dialled or reused, Close gives the connection back, and GetConnNums
 * counts the idle ones under each address. The connections run against in-process servers on
 * loopback, so a node that has gone is simply a server already destroyed. The pruning and
 * heartbeat tests first register nodes with SetNodes and skip when the list cannot be read back.
 */
#include "rpc/grpc_cache.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "config/config.h"
#include "re2/re2.h"
#include "rpc/hash_ring.h"
#include "rpc/transfer_server.h"
#include "support/wait.h"
#include "zorvik/utils/nameservice/name_container.h"

namespace agent::rpc {
namespace {

using agent::testing::TransferServer;

nameservice::NameNodeContent Node(const std::string& ip, uint32_t port) {
  nameservice::NameNodeContent n;
  n.set_ip(ip);
  n.set_port(port);
  return n;
}

// Registers `addrs` ("ip:port") under `short_name`; false while the name
// container is not available in this build.
bool SetNodes(const std::string& short_name, const std::vector<std::string>& addrs) {
  std::vector<std::string> paths;
  std::vector<nameservice::NameNodeContent> records;
  for (size_t i = 0; i < addrs.size(); ++i) {
    auto colon = addrs[i].rfind(':');
    paths.push_back("/" + short_name + "/n" + std::to_string(i));
    records.push_back(Node(addrs[i].substr(0, colon), std::stoul(addrs[i].substr(colon + 1))));
  }
  nameservice::SetNameBatch(short_name, paths, records);
  // The list is read back because only that shows the registration took; a count other than the
  // one registered also gives false.
  auto got = nameservice::GetAllServiceAddr(short_name);
  return got.ok() && got->size() == addrs.size();
}

// Drives the channel to TRANSIENT_FAILURE by connecting to a closed port.
void FailChannel(grpc::Channel& ch) {
  // GetState(true) also asks an idle channel to connect; without that nothing would move it
  // towards failure.
  auto deadline = std::chrono::system_clock::now() + std::chrono::seconds(10);
  auto state = ch.GetState(true);
  // WaitForStateChange returns at once if the state already differs from the one last seen, and
  // false at the deadline, which ends the loop.
  while (state != GRPC_CHANNEL_TRANSIENT_FAILURE && ch.WaitForStateChange(state, deadline)) {
    state = ch.GetState(true);
  }
  ASSERT_EQ(state, GRPC_CHANNEL_TRANSIENT_FAILURE);
}

TEST(GrpcCacheTest, PoolsConnectionsPerNode) {
  TransferServer a, b;
  GrpcCache pool;
  auto first = pool.GetOneConn(a.addr());
  ASSERT_TRUE(first.ok());
  EXPECT_TRUE(first->created);
  EXPECT_EQ(first->reused_addr, "");
  // The entry stays with a count of 0 while its connection is leased out, since only idle
  // connections are counted.
  EXPECT_EQ(pool.GetConnNums(), (std::map<std::string, int64_t>{{a.addr(), 0}}));
  Close(std::move(first->conn));
  EXPECT_EQ(pool.GetConnNums(), (std::map<std::string, int64_t>{{a.addr(), 1}}));

  // a's idle connection is not b's: b is dialled, a's stays idle.
  auto second = pool.GetOneConn(b.addr());
  ASSERT_TRUE(second.ok());
  EXPECT_TRUE(second->created);
  EXPECT_EQ(second->conn->addr, b.addr());
  EXPECT_EQ(pool.GetConnNums(), (std::map<std::string, int64_t>{{a.addr(), 1}, {b.addr(), 0}}));
  Close(std::move(second->conn));

  auto third = pool.GetOneConn(a.addr());
  ASSERT_TRUE(third.ok());
  EXPECT_FALSE(third->created);
  EXPECT_EQ(third->reused_addr, a.addr());
  EXPECT_EQ(third->conn->addr, a.addr());
  EXPECT_EQ(pool.GetConnNums(), (std::map<std::string, int64_t>{{a.addr(), 0}, {b.addr(), 1}}));
  Close(std::move(third->conn));
}

// Clearing a node while its connection is on lease must not let the later Close bring the entry
// back.
TEST(GrpcCacheTest, ConnectionGivenBackAfterClearIsClosed) {
  TransferServer a;
  GrpcCache pool;
  auto lease = pool.GetOneConn(a.addr());
  ASSERT_TRUE(lease.ok());
  // A weak pointer watches the channel without owning it, so expired() below proves that the last
  // owner let go.
  std::weak_ptr<grpc::Channel> channel = lease->conn->C;
  pool.ClearConn({a.addr()});
  Close(std::move(lease->conn));
  EXPECT_TRUE(pool.GetConnNums().empty());
  EXPECT_TRUE(channel.expired());
}

TEST(GrpcCacheTest, UnusableIdleConnectionIsReplacedByNewDial) {
  TransferServer live;
  std::string dead_addr;
  {
    TransferServer gone;
    dead_addr = gone.addr();
  }
  GrpcCache pool;
  // The lease succeeds although nobody listens any more, because a gRPC channel connects only when
  // it is used or asked to.
  auto dead = pool.GetOneConn(dead_addr);
  ASSERT_TRUE(dead.ok());
  FailChannel(*dead->conn->C);
  // The failed connection is taken back as idle; its state matters only when the node is next
  // asked for.
  pool.RestoreConn(std::move(dead->conn), dead_addr);
  ASSERT_EQ(pool.GetConnNums()[dead_addr], 1);

  // Another node's call leaves it alone; a call to its node closes it and
  // dials afresh.
  auto other = pool.GetOneConn(live.addr());
  ASSERT_TRUE(other.ok());
  EXPECT_TRUE(other->created);
  EXPECT_EQ(pool.GetConnNums()[dead_addr], 1);
  auto got = pool.GetOneConn(dead_addr);
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(got->created);
  EXPECT_EQ(got->conn->addr, dead_addr);
  // The new connection is on lease, so a count of 1 here would mean the dead one was still in the
  // pool.
  EXPECT_EQ(pool.GetConnNums()[dead_addr], 0);
}

TEST(GrpcCacheTest, ConnInfoListsIdleTimesInOrder) {
  TransferServer a;
  GrpcCache pool;
  auto c1 = pool.GetOneConn(a.addr());
  // The first connection is still on lease, so this one has to be dialled; that gives two idle
  // times to compare.
  auto c2 = pool.GetOneConn(a.addr());
  ASSERT_TRUE(c1.ok() && c2.ok());
  EXPECT_TRUE(c2->created);
  Close(std::move(c1->conn));
  Close(std::move(c2->conn));
  auto info = pool.GetConnInfo();
  ASSERT_EQ(info.size(), 1u);
  ASSERT_EQ(info[a.addr()].size(), 2u);
  for (const auto& t : info[a.addr()]) {
    EXPECT_TRUE(RE2::FullMatch(t, R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})")) << t;
  }
  // Zero-padded, year-first times sort as text in time order. They may be equal, as both
  // connections can come back within the same second.
  EXPECT_LE(info[a.addr()][0], info[a.addr()][1]);
}

TEST(GrpcCacheTest, PruningClosesNodesThatLeftTheNameService) {
  TransferServer a, b;
  if (!SetNodes("transferns", {a.addr(), b.addr()})) GTEST_SKIP() << "name container not built";
  GrpcCache pool;
  auto ca = pool.GetOneConn(a.addr());
  ASSERT_TRUE(ca.ok());
  pool.mallocGrpcCache(b.addr());
  auto cb = pool.GetOneConn(b.addr());  // a's entry is empty now, so b is dialled
  ASSERT_TRUE(cb.ok());
  ASSERT_EQ(cb->conn->addr, b.addr());
  Close(std::move(ca->conn));
  Close(std::move(cb->conn));

  pool.ClearExpireConnsOnce("transferns");
  // Both nodes are still registered, so the pass keeps both entries.
  EXPECT_EQ(pool.GetConnNums().size(), 2u);

  ASSERT_TRUE(SetNodes("transferns", {b.addr()}));
  pool.ClearExpireConnsOnce("transferns");
  EXPECT_EQ(pool.GetConnNums(), (std::map<std::string, int64_t>{{b.addr(), 1}}));
}

TEST(GrpcCacheTest, PruningIsScheduledOnTheTimerUntilThePoolGoes) {
  TransferServer a;
  // The one registered node is not a's, so each pass finds a's entry to be out of the name
  // service.
  if (!SetNodes("transferns", {"127.0.0.1:1"})) GTEST_SKIP() << "name container not built";
  Timer timer("prune_test");
  {
    GrpcCache pool;
    // An entry without any connection is enough here: pruning removes the address itself.
    pool.mallocGrpcCache(a.addr());
    pool.StartClearExpireConns("transferns", absl::Milliseconds(5), &timer);
    pool.StartClearExpireConns("transferns", absl::Hours(1), &timer);  // no second schedule
    EXPECT_TRUE(agent::testing::WaitUntil([&] { return pool.GetConnNums().empty(); }));
    pool.mallocGrpcCache(a.addr());  // pruned again by a later pass
    EXPECT_TRUE(agent::testing::WaitUntil([&] { return pool.GetConnNums().empty(); }));
  }  // the pool stops its schedule before the timer goes
}

TEST(GrpcCacheTest, HeartbeatNodeFollowsTheRing) {
  TransferServer a, b;
  if (!SetNodes("heartbeatns", {a.addr(), b.addr()})) GTEST_SKIP() << "name container not built";
  auto cfg = std::make_shared<config::GlobalConfig>();
  // The agent's own Ip is the key looked up on the ring, so it must match the key given to
  // ring.Get below.
  cfg->Ip = "10.1.2.3";
  config::SetConfig(cfg);
  HashRing ring;
  ring.Add(a.addr());
  ring.Add(b.addr());
  auto want = ring.Get("10.1.2.3");
  ASSERT_TRUE(want.ok());
  GrpcCache pool;
  for (int i = 0; i < 3; ++i) {
    auto got = pool.GetOneHbsConn();
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got->conn->addr, *want);
    // Only the first round dials; each Close leaves the connection idle for the next round to
    // reuse.
    EXPECT_EQ(got->created, i == 0);
    Close(std::move(got->conn));
  }
}

}  // namespace
}  // namespace agent::rpc
