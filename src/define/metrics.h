// The metric catalogue: names, Chinese names and annotations of the metrics
// the agent produces, by category. Constant from start-up on; safe to read
// from any thread without locking.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace agent::define {

// A category of the catalogue; converts to its text unchanged.
using MetricType = std::string_view;

// The category texts are the keys of the catalogue JSON, so changing one changes what its readers
// look up.
inline constexpr MetricType CPU = "cpu";
inline constexpr MetricType DISK = "disk";
inline constexpr MetricType IO = "io";
inline constexpr MetricType LOAD = "load";
inline constexpr MetricType MEM = "memory";
inline constexpr MetricType NET = "net";
inline constexpr MetricType PROC = "process";
inline constexpr MetricType SOCKET = "socket";
// Rows are ordered by these texts, not by the constant names: "kernel_log" comes after "io" and
// before "load".
inline constexpr MetricType KLOG = "kernel_log";
// Sorts before "socket", since 'e' is less than 'o' in the second byte.
inline constexpr MetricType SELF = "self_monitor";

// One catalogue entry. Name is the metric name of the values sent.
struct Metric {
  // The three fields are views and own no text. The entries below point at string literals, which
  // live as long as the program; an entry made from a temporary string would dangle. Copies of an
  // entry, such as those in the catalogue's vectors, share the same characters.
  std::string_view Name;
  std::string_view NameCHN;
  std::string_view Annotation;
};

// 100 times the part of the Total difference that is not Idle, between two samples: Total up by
// 400 and Idle up by 300 gives 25. Only Idle is taken off, so time waiting for IO counts as used.
inline constexpr Metric CpuUsage{"sys.host.cpu.usage", "cpu使用率", "cpu usage percent"};
// Sent as 0, with a warning logged, when the counter is lower than in the previous sample; the
// unsigned difference would otherwise wrap to a huge number.
inline constexpr Metric CpuIoWait{"sys.host.cpu.iowait", "cpu等待IO时间", "cpu io wait time"};
// Like the other CPU time entries, sent as a share of the interval in percent and not as a
// duration: 5 out of a Total difference of 200 gives 2.5.
inline constexpr Metric CpuIrq{"sys.host.cpu.irq", "cpu硬中断时间", "cpu irq time"};
// cpu.cc keeps pointers to these entries and checks the address of this one in a static_assert.
// Being inline, each entry is one object with one address in the whole program.
inline constexpr Metric CpuSoftIrq{"sys.host.cpu.softirq", "cpu软中断时间", "cpu soft irq time"};
// Complements CpuUsage: both come from the same Idle and Total differences, so the two add up to
// 100 apart from rounding.
inline constexpr Metric CpuIdle{"sys.host.cpu.idle", "cpu空闲时间", "cpu idle time"};
inline constexpr Metric CpuUser{"sys.host.cpu.user", "cpu用户态时间", "cpu user time"};
inline constexpr Metric CpuNice{"sys.host.cpu.nice", "cpu低优先级用户态时间", "cpu nice"};
inline constexpr Metric CpuSystem{"sys.host.cpu.system", "cpu内核态时间", "cpu system time"};
inline constexpr Metric CpuSteal{"sys.host.cpu.steal", "cpu其他虚拟机占用时间", "cpu steal time"};
inline constexpr Metric CpuGuest{"sys.host.cpu.guest", "cpu运行虚拟机时间", "cpu guest time"};
inline constexpr Metric CpuSoftIrqHigher50{"sys.host.cpu.softirq.higher50",
                                           "cpu软中断超过%50的核数", "cpu number(soft_irq > 50)"};
inline constexpr Metric CpuSoftIrqHigher70{"sys.host.cpu.softirq.higher70",
                                           "cpu软中断超过%70的核数", "cpu number(soft_irq > 70)"};
inline constexpr Metric CpuSoftIrqHigher85{"sys.host.cpu.softirq.higher85",
                                           "cpu软中断超过%85的核数", "cpu number(soft_irq > 85)"};
inline constexpr Metric CpuSoftIrqHigher90{"sys.host.cpu.softirq.higher90",
                                           "cpu软中断超过%90的核数", "cpu number(soft_irq > 90)"};

inline constexpr Metric DiskUsed{"sys.host.disk.df.used", "磁盘使用量", "disk used"};
inline constexpr Metric DiskFree{"sys.host.disk.df.free", "磁盘空闲量", "disk free"};
inline constexpr Metric DiskUsedPercent{"sys.host.disk.df.used.percent", "磁盘使用率",
                                        "disk used percent"};
inline constexpr Metric DiskFreePercent{"sys.host.disk.df.free.percent", "磁盘空闲率",
                                        "disk free percent"};
inline constexpr Metric DiskFsReadOnly{"sys.host.disk.fs.ro", "磁盘是否只读", "disk read only"};
inline constexpr Metric DiskInodesFree{"sys.host.disk.inodes.free", "磁盘inode空闲量",
                                       "disk inode free"};
inline constexpr Metric DiskInodesUsed{"sys.host.disk.inodes.used", "磁盘inode使用量",
                                       "disk inode used"};
inline constexpr Metric DiskInodesFreePercent{"sys.host.disk.inodes.free.percent",
                                              "磁盘inode空闲率", "disk inode free percent"};
inline constexpr Metric DiskInodesUsedPercent{"sys.host.disk.inodes.used.percent",
                                              "磁盘inode使用率", "disk inode used percent"};

// This group is listed under IO and not under DISK, although its names also start with
// "sys.host.disk".
inline constexpr Metric DiskIoRead{"sys.host.disk.io.read.bytes", "磁盘读流量",
                                   "disk io read bytes"};
inline constexpr Metric DiskIoReadReq{"sys.host.disk.io.read.requests", "磁盘读请求数",
                                      "disk read requests"};
inline constexpr Metric DiskIoRrqm{"sys.host.disk.io.rrqm.requests", "磁盘每秒merge的读请求数",
                                   "disk read requests merged per second"};
inline constexpr Metric DiskIoUtil{"sys.host.disk.io.util", "磁盘IO耗时占比(描述待准确)",
                                   "disk io util percent"};
inline constexpr Metric DiskIoWait{"sys.host.disk.io.await", "磁盘平均IO延迟",
                                   "disk inode free percent"};
inline constexpr Metric DiskIoWrite{"sys.host.disk.io.write.bytes", "磁盘写流量",
                                    "disk io write bytes"};
inline constexpr Metric DiskIoWriteReq{"sys.host.disk.io.write.requests", "磁盘写请求数",
                                       "disk write requests"};
inline constexpr Metric DiskIoWrqm{"sys.host.disk.io.wrqm.requests", "磁盘每秒merge的写请求数",
                                   "disk write requests merged per second"};

inline constexpr Metric LoadAvg1Min{"sys.host.loadavg1min", "CPU1分钟平均负载",
                                    "cpu load average in past 1 min"};
inline constexpr Metric LoadAvg5Min{"sys.host.loadavg5min", "CPU5分钟平均负载",
                                    "cpu load average in past 5 min"};
inline constexpr Metric LoadAvg15Min{"sys.host.loadavg15min", "CPU15分钟平均负载",
                                     "cpu load average in past 15 min"};

inline constexpr Metric ProcETime{"sys.host.process.etime", "进程运行时间", "process execute time"};
inline constexpr Metric ProcOpenFile{"sys.host.process.open.file", "进程打开文件数",
                                     "process open file"};
inline constexpr Metric ProcMemRss{"sys.host.process.rss", "进程占用内存RSS", "process memory rss"};
inline constexpr Metric ProcAlive{"sys.host.process.alive", "进程是否存活", "process alive"};
inline constexpr Metric ProcMemUsage{"sys.host.process.memory.usage", "进程内存使用率",
                                     "process memory usage"};
inline constexpr Metric ProcCpuUsage{"sys.host.process.cpu.usage", "进程cpu使用率",
                                     "process cpu usage"};
// The last part of the name is the process state letter as Linux reports it: R for running or
// runnable, D for uninterruptible sleep, S for interruptible sleep, Z for zombie.
inline constexpr Metric ProcCountStatusR{"sys.host.process.count.status.r", "当前进总程数(R状态)",
                                         "process total count(R)"};
inline constexpr Metric ProcCountStatusD{"sys.host.process.count.status.d", "当前进总程数(D状态)",
                                         "process total count(D)"};
inline constexpr Metric ProcCountStatusS{"sys.host.process.count.status.s", "当前进总程数(S状态)",
                                         "process total count(S)"};
inline constexpr Metric ProcCountStatusZ{"sys.host.process.count.status.z", "当前进总程数(Z状态)",
                                         "process total count(Z)"};
// Used by the collectors but not listed in MetricOverview.
inline constexpr Metric ProcTotalCount{"sys.host.process.count", "当前进总程数",
                                       "process total count"};
inline constexpr Metric ProcCountUsedPercent{"sys.host.process.count.percent", "当前进程数使用率",
                                             "process count used percent"};

// Every category with its entries in catalogue order, categories in byte
// order of their texts; nullopt for the categories without a list.
using Overview = std::vector<std::pair<MetricType, std::optional<std::vector<Metric>>>>;
// The table is one shared object, so callers may keep the reference. Test the optional before
// using a list. A category without a list can still have metrics: the self-monitor values are sent
// under names kept in agent_self.cc. Finding a category means walking the vector, which is what
// preserves the order.
const Overview& MetricOverview();

// MetricOverview as the catalogue endpoint serves it: one object, keys in
// byte order, null for a category without a list, each entry an object with
// "Name", "NameCHN", "Annotation" in that order; "<", ">" and "&" written as
// \u003c, \u003e and \u0026.
const std::string& MetricOverviewJSON();

}  // namespace agent::define
