/*
 * Checks the text helpers of the ZooKeeper wrapper, with no server running. ServerHosts joins a
 * server list into one connection string, and StateName and EventString render states and watch
 * events.
 */
#include <gtest/gtest.h>

#include "zorvik/utils/zookeeper/zk_conn.h"

namespace agent::zookeeper {
namespace {

TEST(ServerHostsTest, DefaultPortAndTrimming) {
  struct Case {
    const char* name;
    std::vector<std::string> servers;
    std::string want;
  };
  const Case cases[] = {
      {"with port", {"10.0.0.1:2182"}, "10.0.0.1:2182"},
      {"without port", {"zk1"}, "zk1:2181"},
      {"two servers", {"zk1", "10.0.0.2:3000"}, "zk1:2181,10.0.0.2:3000"},
      {"blanks and empties", {" zk1 ", "", "zk2:1"}, "zk1:2181,zk2:1"},
      {"bracketed v6", {"[::1]", "[::1]:2182"}, "[::1]:2181,[::1]:2182"},
      {"nothing", {""}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Colons inside brackets do not count as a port: "[::1]" gains ":2181", while "[::1]:2182"
    // stays as it is.
    EXPECT_EQ(ServerHosts(c.servers), c.want);
  }
}

TEST(StateNameTest, Names) {
  EXPECT_STREQ(StateName(ZkState::kHasSession), "StateHasSession");
  EXPECT_STREQ(StateName(ZkState::kDisconnected), "StateDisconnected");
  ZkEvent ev{ZkEventType::kNodeChildrenChanged, ZkState::kHasSession, "/a", "", "h:1"};
  EXPECT_EQ(EventString(ev), "{EventNodeChildrenChanged StateHasSession /a <nil> h:1}");
}

}  // namespace
}  // namespace agent::zookeeper
