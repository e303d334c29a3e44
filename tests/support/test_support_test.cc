// The ZooKeeper helper against a real server: nodes, restart on the same port.
#include <gtest/gtest.h>

#include "support/zk_server.h"

namespace agent::testing {
namespace {

TEST(ZkServerTest, NodesSurviveRestartOnTheSamePort) {
  ZkServer zk;
  ASSERT_TRUE(zk.Start().ok());
  ASSERT_TRUE(zk.Serving());
  const int port = zk.port();
  EXPECT_EQ(zk.ConnectString(), "127.0.0.1:" + std::to_string(port));

  ASSERT_TRUE(zk.CreateNode("/a/b/c", "data").ok());
  ASSERT_TRUE(zk.CreateNode("/a/b/d", "").ok());
  auto children = zk.Children("/a/b");
  ASSERT_TRUE(children.ok()) << children.status();
  EXPECT_EQ(children->size(), 2u);

  zk.Stop();
  EXPECT_FALSE(zk.Serving());
  ASSERT_TRUE(zk.Start().ok());
  EXPECT_EQ(zk.port(), port);
  auto data = zk.GetData("/a/b/c");
  ASSERT_TRUE(data.ok()) << data.status();
  EXPECT_EQ(*data, "data");

  ASSERT_TRUE(zk.CreateNode("/a/b/c", "new").ok());  // existing node: new data
  EXPECT_EQ(*zk.GetData("/a/b/c"), "new");
  ASSERT_TRUE(zk.DeleteNode("/a").ok());
  EXPECT_TRUE(absl::IsNotFound(zk.Children("/a").status()));
  EXPECT_TRUE(zk.DeleteNode("/a").ok());  // already gone
}

}  // namespace
}  // namespace agent::testing
