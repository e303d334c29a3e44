/*
 * Takes the agent's gauges from registration through setting to rendered text, then has promtool
 * lint that text. The steps share the process-wide default registry, so order matters: the render
 * that must lack memory gauges comes before the threads that register them. The last render serves
 * both the line checks and promtool, so both judge the same output.
 */
#include "prom/gauges.h"

#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "prom/promtool.h"

namespace agent::prom {
namespace {

bool Has(const std::string& text, const std::string& line) {
  return text.find(line) != std::string::npos;
}

// One test: the default registry is process-wide, so the steps build on
// each other in a fixed order.
TEST(GaugesTest, RegistrationExpositionAndPromtool) {
  RegisterGauges();
  RegisterGauges();  // a second call changes nothing
  prom::Registry& reg = prom::DefaultRegistry();
  for (const char* name :
       {"sys_host_cpu_usage", "sys_host_cpu_guest", "sys_host_disk_io_Write_bytes",
        "sys_host_disk_inodes_used_percent", "sys_host_net_out_percent", "sys_host_loadavg15min",
        "sys_host_plugin_fail_num", "sys_host_process_alive", "transfer_connections_create",
        "heartbeat_connections_create"}) {
    EXPECT_TRUE(reg.IsRegistered(name)) << name;
  }

  // Before the memory collector's first read: no memory gauges at all.
  std::string before = prom::Render();
  // The bare prefix also rules out HELP and TYPE lines. A plain gauge prints 0 once registered, as
  // sys_host_memory_free does further down, so this check cannot move below the registration of
  // the memory gauges.
  EXPECT_FALSE(Has(before, "sys_host_memory_")) << before;

  // "cpu3" is set before "cpu" but expected after it, which shows that series are sorted and not
  // printed in creation order.
  CpuUsageGauge().WithLabelValues({"cpu3"}).Set(12.3456);
  CpuUsageGauge().WithLabelValues({"cpu"}).Set(0.1);
  DiskDfFreeGauge().WithLabelValues({"/dev/sda1", "/"}).Set(1e6);
  DiskIoWriteBytesGauge().WithLabelValues({"sda"}).Set(512);
  LoadAvg1MinGauge().Set(0.25);
  // Values follow the declared label order, process then pid, while the output sorts by label
  // name: pid="42",process="sshd".
  ProcessAliveGauge().WithLabelValues({"sshd", "42"}).Set(1);
  TransferConnectionsCreateGauge().WithLabelValues({"TransferCreate"}).Set(3);
  HeartbeatConnectionsCreateGauge().WithLabelValues({"HbsCreate"}).Set(1);

  // Four threads race to register the same gauges; all must be joined before the set and the
  // render that rely on them.
  std::vector<std::thread> first_reads;
  for (int i = 0; i < 4; ++i) first_reads.emplace_back(RegisterMemoryGauges);
  for (auto& t : first_reads) t.join();
  MemoryUsedPercentGauge().Set(42.5);

  std::string text = prom::Render();
  for (const char* line : {
           "# HELP sys_host_cpu_usage node cpu usage\n"
           "# TYPE sys_host_cpu_usage gauge\n"
           "sys_host_cpu_usage{cpu=\"cpu\"} 0.1\n"
           "sys_host_cpu_usage{cpu=\"cpu3\"} 12.3456\n",
           "sys_host_disk_df_free{device=\"/dev/sda1\",mount=\"/\"} 1e+06\n",
           "# HELP sys_host_disk_io_Write_bytes node disk io write bytes\n",
           "sys_host_disk_io_Write_bytes{device=\"sda\"} 512\n",
           "# TYPE sys_host_loadavg1min gauge\nsys_host_loadavg1min 0.25\n",
           "# HELP sys_host_process_alive \n# TYPE sys_host_process_alive gauge\n"
           "sys_host_process_alive{pid=\"42\",process=\"sshd\"} 1\n",
           "# HELP transfer_connections_create connections create nums\n",
           "transfer_connections_create{connections=\"TransferCreate\"} 3\n",
           "heartbeat_connections_create{connections=\"HbsCreate\"} 1\n",
           "sys_host_memory_used_percent 42.5\n",
           "sys_host_memory_free 0\n",
       }) {
    EXPECT_TRUE(Has(text, line)) << line << "\nin:\n" << text;
  }
  // Unset gauges of the 36 show nothing; the plug-in gauges never do.
  EXPECT_FALSE(Has(text, "sys_host_plugin_")) << text;
  EXPECT_FALSE(Has(text, "sys_host_net_in_bytes")) << text;

  prom::PromtoolResult r = prom::RunPromtool(text);
  ASSERT_TRUE(r.ran) << r.output;
  // Comparing the whole list pins the one accepted finding, caused by the empty help text, and
  // fails on any further one.
  EXPECT_EQ(r.findings, std::vector<std::string>{"sys_host_process_alive no help text"})
      << r.output;
}

}  // namespace
}  // namespace agent::prom
