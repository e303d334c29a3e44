/*
 * Checks how a node is chosen for a batch: the hash ring decides, after nodes that failed are set
 * aside. Failures count in two ways, as a hold-off that applies to all batches for a time and as a
 * memory of the nodes each batch has failed on. Tests report results with Failed and Succeeded,
 * move a hand-driven clock, and compare Pick with what a plain HashRing gives for the nodes that
 * should remain.
 */
#include "rpc/transfer_route.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "rpc/hash_ring.h"

namespace agent::rpc {
namespace {

using std::chrono::seconds;

const std::set<std::string> kNodes = {"10.0.0.1:7000", "10.0.0.2:7000", "10.0.0.3:7000"};
constexpr char kIp[] = "10.1.2.3";

// Gives the expected answer from a fresh ring. `nodes` must not be empty, since the lookup result
// is dereferenced unchecked.
std::string RingOf(const std::set<std::string>& nodes, const std::string& key) {
  HashRing ring;
  for (const auto& n : nodes) ring.Add(n);
  return *ring.Get(key);
}

// Takes the set by value, so the caller's own set keeps the node.
std::set<std::string> Without(std::set<std::string> nodes, const std::string& node) {
  nodes.erase(node);
  return nodes;
}

class TransferRouteTest : public ::testing::Test {
 protected:
  // The clock stands still unless a test moves it. It is declared before route_, whose clock reads
  // it, so it is initialised first.
  std::chrono::steady_clock::time_point now_{};
  TransferRoute route_{[this] { return now_; }};
};

TEST_F(TransferRouteTest, PicksTheRingNodeOfTheKey) {
  for (const char* key : {"10.1.2.3", "10.1.2.4", "192.168.0.7", "127.0.0.12"}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(*route_.Pick(kNodes, key, ""), RingOf(kNodes, key));
    EXPECT_EQ(*route_.Pick(kNodes, key, "batch"), RingOf(kNodes, key));
  }
  auto empty = route_.Pick({}, kIp, "");
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.status().message(), "empty circle");
}

TEST_F(TransferRouteTest, FailedNodeIsPassedOverByItsBatchAndHeldOffForOthers) {
  const std::string first = RingOf(kNodes, kIp);
  // Taking the first node off the ring shows where its keys go next.
  const std::string second = RingOf(Without(kNodes, first), kIp);
  route_.Failed("b1", first);

  // The hold-off covers 9 s but not 10 s, so "b2" returns to the first node at 10 s. "b1" still
  // avoids it then, because a batch's memory of its own failure outlasts the hold-off.
  struct Case {
    const char* name;
    seconds after;
    const char* batch;
    std::string want;
  } cases[] = {
      {"its batch", seconds(1), "b1", second},
      {"another batch in the hold-off", seconds(9), "b2", second},
      {"a batch without attempts", seconds(9), "", second},
      {"another batch after the hold-off", seconds(10), "b2", first},
      {"its batch after the hold-off", seconds(10), "b1", second},
  };
  const auto start = now_;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    now_ = start + c.after;
    EXPECT_EQ(*route_.Pick(kNodes, kIp, c.batch), c.want);
  }
}

TEST_F(TransferRouteTest, SuccessEndsTheHoldOffAndForgetsTheBatch) {
  const std::string first = RingOf(kNodes, kIp);
  route_.Failed("b1", first);
  EXPECT_EQ(route_.HeldOff(), std::set<std::string>{first});
  route_.Succeeded("b1", first);
  EXPECT_TRUE(route_.HeldOff().empty());
  // "b1" would go elsewhere if its failure were still remembered, and "b2" if the hold-off still
  // ran; the clock has not moved.
  EXPECT_EQ(*route_.Pick(kNodes, kIp, "b1"), first);
  EXPECT_EQ(*route_.Pick(kNodes, kIp, "b2"), first);
}

TEST_F(TransferRouteTest, HeldOffNodesServeWhenNoOtherIsLeft) {
  const std::string first = RingOf(kNodes, kIp);
  const std::string second = RingOf(Without(kNodes, first), kIp);
  for (const auto& n : kNodes) {
    // The failures are booked on another batch, so "b1" itself has none yet.
    if (n != first) route_.Failed("other", n);
  }
  // Every node but the first is held off: a new batch goes to the first.
  EXPECT_EQ(*route_.Pick(kNodes, kIp, "b1"), first);
  route_.Failed("b1", first);
  // Nothing is left but held-off nodes the batch has not failed on.
  EXPECT_EQ(*route_.Pick(kNodes, kIp, "b1"), second);
}

TEST_F(TransferRouteTest, BatchThatFailedEverywhereStartsOver) {
  const std::string first = RingOf(kNodes, kIp);
  std::string node = first;
  // Three nodes, three rounds: each pick fails at once, so the next one has to be a node not yet
  // tried.
  for (size_t i = 0; i < kNodes.size(); ++i) {
    node = *route_.Pick(kNodes, kIp, "b1");
    route_.Failed("b1", node);
  }
  EXPECT_EQ(*route_.Pick(kNodes, kIp, "b1"), first);
  // Each node once, then the first again, and so on.
  route_.Failed("b1", first);
  // The new round remembers this failure, so the first node is passed over again.
  EXPECT_NE(*route_.Pick(kNodes, kIp, "b1"), first);
}

TEST_F(TransferRouteTest, NodesThatLeftAreNotPicked) {
  const std::string first = RingOf(kNodes, kIp);
  const auto rest = Without(kNodes, first);
  EXPECT_EQ(*route_.Pick(rest, kIp, ""), RingOf(rest, kIp));
  // Only the failed node is left: it is tried.
  route_.Failed("b1", first);
  // The node is both held off and failed by this batch, yet it is picked rather than an error
  // returned.
  EXPECT_EQ(*route_.Pick({first}, kIp, "b1"), first);
}

TEST_F(TransferRouteTest, RemembersABoundedNumberOfBatches) {
  const std::string first = RingOf(kNodes, kIp);
  route_.Failed("oldest", first);
  // With "oldest" this makes one batch more than the limit, so the earliest one is dropped.
  for (size_t i = 0; i < TransferRoute::kMaxBatches; ++i) {
    // A step per batch gives each its own time, which leaves no doubt about which is the earliest.
    now_ += std::chrono::milliseconds(1);
    // The address is not in kNodes, so these failures fill the memory without affecting the picks
    // below.
    route_.Failed("b" + std::to_string(i), "10.9.9.9:1");
  }
  now_ += seconds(10);  // the hold-off of the first node is over
  // Were the failure of "oldest" still remembered, another node would be picked.
  EXPECT_EQ(*route_.Pick(kNodes, kIp, "oldest"), first);
  EXPECT_EQ(*route_.Pick(kNodes, kIp, "b1"), first);
  route_.Failed("b1", first);
  EXPECT_NE(*route_.Pick(kNodes, kIp, "b1"), first);
}

}  // namespace
}  // namespace agent::rpc
