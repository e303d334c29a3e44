/*
 * Checks the metric catalogue in its two forms, the table from MetricOverview() and the JSON text
 * from MetricOverviewJSON(). The text is parsed into ordered_json, which keeps keys in document
 * order, so order can be tested as well as content. Escaping is tested on the raw text, because
 * parsing would undo it.
 */
#include "define/metrics.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "nlohmann/json.hpp"

namespace agent::define {
namespace {

using nlohmann::ordered_json;

TEST(MetricOverviewJSONTest, CategoriesInByteOrderWithNullForUnlisted) {
  ordered_json doc = ordered_json::parse(MetricOverviewJSON());
  std::vector<std::string> keys;
  for (auto it = doc.begin(); it != doc.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"cpu", "disk", "io", "kernel_log", "load", "memory",
                                            "net", "process", "self_monitor", "socket"}));
  for (const char* unlisted : {"kernel_log", "memory", "net", "self_monitor", "socket"}) {
    SCOPED_TRACE(unlisted);
    // Reading a missing key with [] would also give null here, since it inserts one, so it is the
    // key list above that proves the category is present.
    EXPECT_TRUE(doc[unlisted].is_null());
  }
  struct Case {
    const char* category;
    size_t size;
    const char* first;
    const char* last;
  };
  // Size, first and last name pin each list without repeating the whole catalogue.
  const Case cases[] = {
      {"cpu", 14, "sys.host.cpu.usage", "sys.host.cpu.softirq.higher90"},
      {"disk", 9, "sys.host.disk.df.used", "sys.host.disk.inodes.used.percent"},
      {"io", 8, "sys.host.disk.io.read.bytes", "sys.host.disk.io.wrqm.requests"},
      {"load", 3, "sys.host.loadavg1min", "sys.host.loadavg15min"},
      {"process", 10, "sys.host.process.etime", "sys.host.process.count.status.z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.category);
    const auto& list = doc[c.category];
    ASSERT_TRUE(list.is_array());
    ASSERT_EQ(list.size(), c.size);
    EXPECT_EQ(list.front()["Name"], c.first);
    EXPECT_EQ(list.back()["Name"], c.last);
    for (const auto& entry : list) {
      std::vector<std::string> entry_keys;
      for (auto it = entry.begin(); it != entry.end(); ++it) entry_keys.push_back(it.key());
      EXPECT_EQ(entry_keys, (std::vector<std::string>{"Name", "NameCHN", "Annotation"}));
    }
  }
}

TEST(MetricOverviewJSONTest, DecodesToTheCatalogueTexts) {
  ordered_json doc = ordered_json::parse(MetricOverviewJSON());
  for (const auto& [type, list] : MetricOverview()) {
    SCOPED_TRACE(std::string(type));
    // A category without a list has nothing to compare; its null is covered by the test above.
    if (!list) continue;
    const auto& arr = doc[std::string(type)];
    // Equal sizes must hold before the loop, which indexes both lists by the same i.
    ASSERT_EQ(arr.size(), list->size());
    for (size_t i = 0; i < list->size(); ++i) {
      EXPECT_EQ(arr[i]["Name"], std::string((*list)[i].Name));
      EXPECT_EQ(arr[i]["NameCHN"], std::string((*list)[i].NameCHN));
      EXPECT_EQ(arr[i]["Annotation"], std::string((*list)[i].Annotation));
    }
  }
  // UTF-8 kept as is; ">" written the way the Go encoder writes it.
  const std::string& raw = MetricOverviewJSON();
  EXPECT_NE(
      raw.find("{\"Name\":\"sys.host.cpu.softirq.higher50\",\"NameCHN\":\"cpu软中断超过%50的核数\","
               "\"Annotation\":\"cpu number(soft_irq \\u003e 50)\"}"),
      std::string::npos);
  // No bare ">" may be left anywhere in the text, not just in this entry.
  EXPECT_EQ(raw.find('>'), std::string::npos);
}

TEST(MetricOverviewTest, CountConstantsAreNotListed) {
  for (const auto& [type, list] : MetricOverview()) {
    if (!list) continue;
    for (const Metric& m : *list) {
      // Both constants exist with names of their own but must not turn up in any category list.
      EXPECT_NE(m.Name, ProcTotalCount.Name);
      EXPECT_NE(m.Name, ProcCountUsedPercent.Name);
    }
  }
  EXPECT_EQ(ProcTotalCount.Name, "sys.host.process.count");
  EXPECT_EQ(ProcCountUsedPercent.Name, "sys.host.process.count.percent");
  EXPECT_EQ(MEM, "memory");
  EXPECT_EQ(KLOG, "kernel_log");
  EXPECT_EQ(SELF, "self_monitor");
}

}  // namespace
}  // namespace agent::define
