/*
 * Fills the name container through SetNameBatch and checks what the lookups make of it, then tests
 * the parsing of node records and the joining of addresses, which need no container. A batch
 * stores node records under their paths and a list of those paths under a short name; lookups
 * start from the short name. The container is shared by the process, so the fixture empties it
 * before each of its tests.
 */
#include "zorvik/utils/nameservice/name_container.h"

#include <gtest/gtest.h>

#include <set>

#include "zorvik/utils/nameservice/name_fetch.h"

namespace agent::nameservice {
namespace {

NameNodeContent Node(const std::string& ip, uint32_t port) {
  NameNodeContent n;
  n.set_ip(ip);
  n.set_port(port);
  return n;
}

class NameContainerTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetNameContainerForTest(); }
};

TEST_F(NameContainerTest, LookupErrors) {
  // Makes the short name known but leaves its list empty. That gives a different error from a name
  // that was never set, and the table below tells the two apart.
  SetNameBatch("heartbeatns", {}, {});
  struct Case {
    const char* name;
    std::string short_name;
    std::string want;
  };
  const Case cases[] = {
      {"never filled", "transfergray", "shortname to zk node empty"},
      {"empty list", "heartbeatns", "shortname length to zk node empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(GetName(c.short_name).status().message(), c.want);
    EXPECT_EQ(GetNameBatch(c.short_name).status().message(), c.want);
    auto addrs = GetAllServiceAddr(c.short_name);
    EXPECT_EQ(addrs.status().message(), c.want);
    // GetInstance returns no status. Its callers recognize a failed lookup by the empty address
    // and port 0.
    EXPECT_EQ(GetInstance(c.short_name), std::make_pair(std::string(), 0u));
  }
}

TEST_F(NameContainerTest, BatchReplacesTheList) {
  SetNameBatch("transferns", {"/d/a", "/d/b"}, {Node("10.0.0.1", 7000), Node("10.0.0.2", 7000)});
  auto addrs = GetAllServiceAddr("transferns");
  ASSERT_TRUE(addrs.ok());
  EXPECT_EQ(*addrs, (std::set<std::string>{"10.0.0.1:7000", "10.0.0.2:7000"}));

  SetNameBatch("transferns", {"/d/b"}, {Node("10.0.0.3", 7001)});
  auto batch = GetNameBatch("transferns");
  ASSERT_TRUE(batch.ok());
  ASSERT_EQ(batch->size(), 1u);
  EXPECT_EQ((*batch)[0].ip(), "10.0.0.3");
  EXPECT_EQ(GetInstance("transferns"), std::make_pair(std::string("10.0.0.3"), 7001u));

  // Either list empty: the short name is left with an empty list.
  SetNameBatch("transferns", {"/d/a"}, {});
  EXPECT_EQ(GetName("transferns").status().message(), "shortname length to zk node empty");
}

TEST_F(NameContainerTest, SameAddressTwiceCollapses) {
  SetNameBatch("transferns", {"/d/a", "/d/b"}, {Node("10.0.0.1", 7000), Node("10.0.0.1", 7000)});
  // The addresses form a set of "ip:port" strings, so two paths with the same record count once.
  // The batch has an entry per path and keeps both.
  EXPECT_EQ(GetAllServiceAddr("transferns")->size(), 1u);
  EXPECT_EQ(GetNameBatch("transferns")->size(), 2u);
}

TEST_F(NameContainerTest, GetNamePicksEveryNode) {
  SetNameBatch("transferns", {"/d/a", "/d/b"}, {Node("10.0.0.1", 7000), Node("10.0.0.2", 7000)});
  std::set<std::string> seen;
  // The choice of node varies between calls, so the test repeats it until both were seen. If both
  // are equally likely, 200 calls hitting the same one is practically impossible.
  for (int i = 0; i < 200 && seen.size() < 2; ++i) {
    auto name = GetName("transferns");
    ASSERT_TRUE(name.ok());
    seen.insert(name->first);
  }
  EXPECT_EQ(seen, (std::set<std::string>{"10.0.0.1", "10.0.0.2"}));
}

TEST_F(NameContainerTest, DebugStringShowsNodesAndLists) {
  SetNameBatch("transferns", {"/d/a"}, {Node("10.0.0.1", 7000)});
  EXPECT_EQ(NameContainerString(), "{map[/d/a:{10.0.0.1 7000}] map[transferns:[/d/a]]}");
}

TEST(NameNodeTest, RecordsNobodyCanDialAreRefused) {
  // The port field is wider than a real port, so 65536 survives serialization and has to be
  // refused by ParseNode. 65535 is the last value accepted and 0 is refused too.
  struct Case {
    const char* name;
    std::string data;
    std::string error;  // empty: accepted
  } cases[] = {
      {"good", Node("10.0.0.1", 8433).SerializeAsString(), ""},
      {"highest port", Node("10.0.0.1", 65535).SerializeAsString(), ""},
      {"ipv6", Node("fd00::1", 8433).SerializeAsString(), ""},
      {"port 0", Node("10.0.0.1", 0).SerializeAsString(), "invalid name node: port 0"},
      {"port above 65535", Node("10.0.0.1", 65536).SerializeAsString(),
       "invalid name node: port 65536"},
      {"empty ip", Node("", 8433).SerializeAsString(), "invalid name node: empty ip"},
      {"garbage", "\xff\xff\xff", "proto: cannot parse invalid wire-format data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NameNodeContent rec;
    absl::Status st = ParseNode(c.data, &rec);
    if (c.error.empty()) {
      EXPECT_TRUE(st.ok()) << st;
    } else {
      EXPECT_EQ(st.message(), c.error);
    }
  }
}

TEST(NameNodeTest, JoinHostPortBracketsIpv6) {
  EXPECT_EQ(JoinHostPort("10.0.0.1", 80), "10.0.0.1:80");
  EXPECT_EQ(JoinHostPort("fd00::1", 8433), "[fd00::1]:8433");
  // An address that already has brackets is left alone, so joining does not wrap it twice.
  EXPECT_EQ(JoinHostPort("[fd00::1]", 8433), "[fd00::1]:8433");
  EXPECT_EQ(JoinHostPort("node.example", 1), "node.example:1");
}

TEST_F(NameContainerTest, ServiceAddressesBracketIpv6) {
  // Without brackets "::1" and 9000 would join to "::1:9000", where the end of the address cannot
  // be told from the port.
  SetNameBatch("transferns", {"/t/a", "/t/b"}, {Node("::1", 9000), Node("127.0.0.1", 9001)});
  auto addrs = GetAllServiceAddr("transferns");
  ASSERT_TRUE(addrs.ok());
  EXPECT_EQ(*addrs, (std::set<std::string>{"127.0.0.1:9001", "[::1]:9000"}));
}

}  // namespace
}  // namespace agent::nameservice
