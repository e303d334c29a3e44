/*
 * These tests cover network counters in two stages: parsing them into one sample per interface,
 * and turning pairs of samples into rates. A history object takes samples through Update, and
 * Collect reports an interface once it has two of them at least a second apart. Synthetic samples
 * carry their own timestamps, so no test has to wait. Proc and sys roots, configuration, gauges
 * and the shared history are process-wide, which is why some tests put settings back.
 */
#include "funcs/net.h"

#include <cmath>
#include <map>
#include <string>

#include "common/file/file.h"
#include "config/config.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "prom/gauges.h"
#include "toolkits/sys/netdev.h"
#include "toolkits/sys/paths.h"

namespace agent::funcs {
namespace {

// Points both roots at the fixture tree, counters under proc and link speeds under sys. The roots
// outlive a test, so TearDown must restore the real ones, which the live test at the end reads
// without setting them.
class NetDevFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    sys::SetProcRootForTest(AGENT_FIXTURES_DIR "/netdev/basic/proc");
    sys::SetSysRootForTest(AGENT_FIXTURES_DIR "/netdev/basic/sys");
  }
  void TearDown() override {
    sys::SetProcRootForTest("/proc");
    sys::SetSysRootForTest("/sys");
  }
};

TEST_F(NetDevFixture, NetIfsPrefixesAndZeroTraffic) {
  struct Case {
    std::string name;
    std::vector<std::string> prefixes;
    std::vector<std::string> want;
  };
  // An empty prefix list lets all names through, while a name must otherwise start with one of the
  // prefixes: eventbr0 fails both "eth" and "bond". An interface without traffic is dropped even
  // when its prefix is listed, as with "ifb". The comparison includes the order of the result.
  const Case cases[] = {
      {"no prefixes: every used interface", {}, {"lo", "eth0", "bond0", "eventbr0"}},
      {"prefix filter", {"eth", "bond"}, {"eth0", "bond0"}},
      {"unused interface never sampled", {"ifb"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = sys::NetIfs(c.prefixes);
    ASSERT_TRUE(got.ok());
    std::vector<std::string> names;
    for (const auto& n : *got) names.push_back(n.Iface);
    EXPECT_EQ(names, c.want);
  }
}

TEST_F(NetDevFixture, NetIfsCountersAndLinkSpeed) {
  auto got = sys::NetIfs({});
  ASSERT_TRUE(got.ok());
  std::map<std::string, sys::NetIf> by_name;
  for (const auto& n : *got) by_name[n.Iface] = n;
  // Later lookups by other names may insert into the map, but std::map insertions leave this
  // reference valid.
  const sys::NetIf& eth0 = by_name["eth0"];
  EXPECT_EQ(eth0.InBytes, 75016724);
  EXPECT_EQ(eth0.InPackages, 2228);
  EXPECT_EQ(eth0.InErrors, 1);
  EXPECT_EQ(eth0.InDropped, 3);
  EXPECT_EQ(eth0.InMulticast, 7);
  EXPECT_EQ(eth0.OutBytes, 84680);
  EXPECT_EQ(eth0.OutPackages, 1056);
  EXPECT_EQ(eth0.OutErrors, 2);
  EXPECT_EQ(eth0.OutDropped, 4);
  EXPECT_EQ(eth0.TotalBytes, 75016724 + 84680);
  EXPECT_EQ(eth0.TotalPackages, 2228 + 1056);
  EXPECT_EQ(eth0.TotalErrors, 3);
  EXPECT_EQ(eth0.TotalDropped, 7);
  // 1000 Mbit/s link.
  EXPECT_DOUBLE_EQ(eth0.InPercent, 100.0 * 75016724 * 8 / 1e9);
  // The percentage treats the whole counter as if it had passed in one second: 84680 bytes are
  // 677440 bits, or 0.067744 percent of 1e9. It can therefore exceed 100, and becomes a real
  // utilisation only when the difference of two samples is divided by the seconds between them.
  EXPECT_DOUBLE_EQ(eth0.OutPercent, 84680.0 * 8 * 100 / 1e9);
  // No speed file, and a speed of -1 (unknown): no percentages.
  EXPECT_EQ(by_name["lo"].InPercent, 0);
  EXPECT_EQ(by_name["bond0"].InPercent, 0);
  EXPECT_EQ(by_name["bond0"].OutPercent, 0);
}

TEST(ParseNetDevTest, LineShapes) {
  // Stands in for the link speed lookup, so parsing does not touch the sys tree. No speed means no
  // percentages.
  auto no_speed = [](std::string_view) -> std::optional<int64_t> { return std::nullopt; };
  auto got = sys::ParseNetDev(
      "header without colon\n"
      "  a0: 1 1 0 0 0 0 0 0 1 0 0 0 0 0 0 0\n"        // received only: taken
      "  a1: 1 0 0 0 0 0 0 0 1 1 0 0 0 0 0 0\n"        // sent only: taken
      "  a2: 1 2 3\n"                                  // wrong word count
      "  a3: 1 x 0 0 0 0 0 0 1 2 0 0 0 0 0 0 extra\n"  // 17 words
      "  a4: 5 x 0 0 0 0 0 0 1 2 0 0 0 0 0 0\n",       // unparsable word stored as 0
      {}, no_speed, sys::Stamp::Now);
  std::vector<std::string> names;
  for (const auto& n : got) names.push_back(n.Iface);
  EXPECT_THAT(names, ::testing::ElementsAre("a0", "a1", "a4"));
  // Index 2 is a4, the third line kept. Its bad packet word becomes 0 without losing the bytes
  // beside it.
  EXPECT_EQ(got[2].InBytes, 5);
  EXPECT_EQ(got[2].InPackages, 0);
}

// Adding the two largest int64_t values would be signed overflow, so the total stops at INT64_MAX.
// A negative counter becomes 0 before it is summed: -5 received and 7 sent give a total of 7.
TEST(ParseNetDevTest, HugeAndNegativeCountersNeitherOverflowNorGoNegative) {
  auto no_speed = [](std::string_view) -> std::optional<int64_t> { return std::nullopt; };
  auto got = sys::ParseNetDev(
      "  big: 9223372036854775807 1 0 0 0 0 0 0 9223372036854775807 1 0 0 0 0 0 0\n"
      "  neg: -5 1 0 0 0 0 0 0 7 1 0 0 0 0 0 0\n",
      {}, no_speed, sys::Stamp::Now);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].TotalBytes, INT64_MAX);  // saturated
  EXPECT_EQ(got[1].InBytes, 0);
  EXPECT_EQ(got[1].TotalBytes, 7);
}

// The monotonic origin is fixed on the first call, so At(1000) and At(0) are exactly 1000 ms apart
// however long the test itself takes.
sys::Stamp At(int64_t mono_ms) {
  static const auto mono0 = std::chrono::steady_clock::now();
  return {std::chrono::system_clock::now(), mono0 + std::chrono::milliseconds(mono_ms)};
}

// Input for one interface, with zero defaults so that a case names only the counters it needs. The
// percentages are cumulative like the counters: 6000 over 60 s means 100.
struct If {
  std::string name;
  int64_t in_bytes = 0, in_packets = 0, in_errors = 0, in_dropped = 0;
  int64_t out_bytes = 0, out_packets = 0, out_errors = 0, out_dropped = 0;
  double in_percent = 0, out_percent = 0;
};

// Gives all interfaces of one sample the same monotonic offset. The total and multicast fields are
// not filled in.
std::vector<sys::NetIf> Sample(const std::vector<If>& ifs, int64_t mono_ms) {
  std::vector<sys::NetIf> out;
  for (const auto& i : ifs) {
    sys::NetIf n;
    n.Iface = i.name;
    n.InBytes = i.in_bytes;
    n.InPackages = i.in_packets;
    n.InErrors = i.in_errors;
    n.InDropped = i.in_dropped;
    n.OutBytes = i.out_bytes;
    n.OutPackages = i.out_packets;
    n.OutErrors = i.out_errors;
    n.OutDropped = i.out_dropped;
    n.InPercent = i.in_percent;
    n.OutPercent = i.out_percent;
    n.TS = At(mono_ms);
    out.push_back(n);
  }
  return out;
}

// Picks the metrics whose tag is exactly this interface. Both a missing result and an unreported
// interface give an empty map.
std::map<std::string, double> ValuesOf(const CollectorResult& r, const std::string& iface) {
  std::map<std::string, double> out;
  if (!r) return out;
  for (const auto& mv : *r) {
    if (mv.tags() == "iface=" + iface) out[mv.metric()] = mv.value();
  }
  return out;
}

TEST(NetIfHistoryTest, Rates) {
  struct Case {
    std::string name;
    If before, after;
    int64_t elapsed_ms;
    std::map<std::string, double> want;  // a subset of the interface's values
  };
  // Dropped percent is the drop difference times 100 over the packet difference, cut to a whole
  // number: 300 / 1000 gives 0 and 300 / 100 gives 3. Rates divide by whole seconds, so 60800 ms
  // counts as 60 and 600 bytes become 10 per second. A counter that went backwards, 5000 to 100,
  // counts as no traffic.
  const Case cases[] = {
      {"3 of 1000 dropped truncates to 0",
       {"eth0"},
       {.name = "eth0", .in_packets = 1000, .in_dropped = 3},
       1000,
       {{"sys.host.net.in.dropped.percent", 0}, {"sys.host.net.in.dropped", 3}}},
      {"3 of 100 dropped",
       {"eth0"},
       {.name = "eth0", .out_packets = 100, .out_dropped = 3},
       1000,
       {{"sys.host.net.out.dropped.percent", 3}, {"sys.host.net.out.dropped", 3}}},
      {"no packets gives dropped percent 0",
       {"eth0"},
       {.name = "eth0", .in_dropped = 5},
       1000,
       {{"sys.host.net.in.dropped.percent", 0}}},
      {"full link over 60 s",
       {"eth0"},
       {.name = "eth0", .in_bytes = 7500000000, .in_percent = 6000},
       60000,
       {{"sys.host.net.in.percent", 100}, {"sys.host.net.in.bytes", 125000000}}},
      {"60.8 s counts as 60",
       {"eth0"},
       {.name = "eth0", .out_bytes = 600, .out_errors = 120},
       60800,
       {{"sys.host.net.out.bytes", 10}, {"sys.host.net.out.errors", 2}}},
      {"counter reset counts as 0",
       {.name = "eth0", .in_bytes = 5000, .in_packets = 50},
       {.name = "eth0", .in_bytes = 100, .in_packets = 1},
       1000,
       {{"sys.host.net.in.bytes", 0}, {"sys.host.net.in.packets", 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new history for each case keeps the previous case's eth0 samples out of the pair.
    NetIfHistory h;
    h.Update(Sample({c.before}, 0));
    EXPECT_FALSE(h.Collect().has_value()) << "one sample reports nothing";
    h.Update(Sample({c.after}, c.elapsed_ms));
    auto got = h.Collect();
    ASSERT_TRUE(got.has_value());
    ASSERT_EQ(got->size(), 12u);
    auto values = ValuesOf(got, "eth0");
    for (const auto& [metric, want] : c.want) EXPECT_EQ(values[metric], want) << metric;
  }
}

// The name prevent0 contains "vent", so its link percentages are left out and it reports 10
// metrics instead of 12. Its gauges are set all the same. The samples are 2 s apart, so 3 becomes
// 1.5 and 40 becomes 20.
TEST(NetIfHistoryTest, OrderVentRuleAndGauges) {
  NetIfHistory h;
  h.Update(Sample({{"eth9"}, {"prevent0"}}, 0));
  h.Update(
      Sample({{.name = "eth9", .in_bytes = 20, .out_bytes = 40, .in_percent = 3, .out_percent = 1},
              {.name = "prevent0", .in_bytes = 10, .in_percent = 2, .out_percent = 4}},
             2000));
  auto got = h.Collect();
  ASSERT_TRUE(got.has_value());
  std::vector<std::string> eth, vent;
  for (const auto& mv : *got) {
    (mv.tags() == "iface=eth9" ? eth : vent).push_back(mv.metric());
  }
  EXPECT_THAT(eth, ::testing::ElementsAre("sys.host.net.in.bytes", "sys.host.net.out.bytes",
                                          "sys.host.net.in.packets", "sys.host.net.out.packets",
                                          "sys.host.net.in.errors", "sys.host.net.out.errors",
                                          "sys.host.net.in.dropped", "sys.host.net.out.dropped",
                                          "sys.host.net.in.percent", "sys.host.net.out.percent",
                                          "sys.host.net.in.dropped.percent",
                                          "sys.host.net.out.dropped.percent"));
  EXPECT_EQ(vent.size(), 10u);
  EXPECT_THAT(vent, ::testing::Not(::testing::Contains("sys.host.net.in.percent")));
  // Gauges are unrounded and set for "vent" names too.
  EXPECT_DOUBLE_EQ(prom::NetInPercentGauge().WithLabelValues({"prevent0"}).Value(), 1);
  EXPECT_DOUBLE_EQ(prom::NetOutPercentGauge().WithLabelValues({"prevent0"}).Value(), 2);
  EXPECT_DOUBLE_EQ(prom::NetOutBytesGauge().WithLabelValues({"eth9"}).Value(), 20);
  EXPECT_DOUBLE_EQ(prom::NetInPercentGauge().WithLabelValues({"eth9"}).Value(), 1.5);
}

// Pairs are kept per interface. The third sample moves eth0 to the pair 1000 to 1500 ms, which is
// zero whole seconds and cannot be divided by. It does not mention tun0, whose older pair still
// gives 30 bytes over 1 s.
TEST(NetIfHistoryTest, VanishedInterfaceKeepsItsPairAndSubSecondPairsAreSkipped) {
  NetIfHistory h;
  h.Update(Sample({{"eth0"}, {"tun0"}}, 0));
  h.Update(Sample({{.name = "eth0", .in_bytes = 10}, {.name = "tun0", .in_bytes = 30}}, 1000));
  h.Update(Sample({{.name = "eth0", .in_bytes = 20}}, 1500));  // tun0 gone; eth0 0.5 s apart
  auto got = h.Collect();
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(ValuesOf(got, "eth0").empty());
  EXPECT_EQ(ValuesOf(got, "tun0")["sys.host.net.in.bytes"], 30);
}

TEST_F(NetDevFixture, UpdateIfStatsUsesConfiguredPrefixes) {
  config::UpdateConfig([](config::GlobalConfig& c) { c.Collector.IfacePrefix = {"eth"}; });
  ASSERT_TRUE(UpdateIfStats().ok());
  // The snapshot comes from the shared history, so the count of 1 also requires that nothing else
  // in this process has fed it other interfaces.
  auto snap = IfaceHistory().Snapshot();
  EXPECT_EQ(snap.size(), 1u);
  EXPECT_EQ(snap.count("eth0"), 1u);

  sys::SetProcRootForTest(AGENT_FIXTURES_DIR "/netdev/missing");
  EXPECT_FALSE(UpdateIfStats().ok());
  // A failed read keeps the earlier samples instead of clearing them.
  EXPECT_EQ(IfaceHistory().Snapshot().size(), 1u);
  // Configuration is process-wide and TearDown does not reset it, so the prefixes are cleared
  // here.
  config::UpdateConfig([](config::GlobalConfig& c) { c.Collector.IfacePrefix.clear(); });
}

TEST(NetLiveTest, LiveMachineGivesWellFormedSamples) {
  auto got = sys::NetIfs({});
  ASSERT_TRUE(got.ok());
  for (const auto& n : *got) {
    SCOPED_TRACE(n.Iface);
    EXPECT_FALSE(n.Iface.empty());
    EXPECT_GE(n.InBytes, 0);
    EXPECT_GE(n.InPercent, 0);
    EXPECT_TRUE(std::isfinite(n.OutPercent));
    EXPECT_EQ(n.TotalPackages, n.InPackages + n.OutPackages);
  }
  NetIfHistory h;
  h.Update(*got);
  EXPECT_FALSE(h.Collect().has_value());
}

}  // namespace
}  // namespace agent::funcs
