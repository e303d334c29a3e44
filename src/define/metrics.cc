/*
 * Holds the metric catalogue in two forms, a table and its JSON text, each built on first use and
 * then shared by reference. MetricOverviewJSON walks the table returned by MetricOverview, so a
 * row added there reaches the JSON with no further change. Both are function-local statics, so
 * threads racing on the first call wait for a single build.
 */
#include "define/metrics.h"

#include <cstdio>

#include "common/json.h"

namespace agent::define {
const Overview& MetricOverview() {
  // Never deleted, so the reference stays valid for threads still running at exit. Nothing sorts
  // the rows: the byte order of the category texts is kept by hand here, and a new row must go in
  // its place.
  static const Overview* overview = new Overview{
      {CPU, std::vector<Metric>{CpuUsage, CpuIoWait, CpuIrq, CpuSoftIrq, CpuIdle, CpuUser, CpuNice,
                                CpuSystem, CpuSteal, CpuGuest, CpuSoftIrqHigher50,
                                CpuSoftIrqHigher70, CpuSoftIrqHigher85, CpuSoftIrqHigher90}},
      {DISK, std::vector<Metric>{DiskUsed, DiskFree, DiskUsedPercent, DiskFreePercent,
                                 DiskFsReadOnly, DiskInodesFree, DiskInodesUsed,
                                 DiskInodesFreePercent, DiskInodesUsedPercent}},
      {IO, std::vector<Metric>{DiskIoRead, DiskIoReadReq, DiskIoRrqm, DiskIoUtil, DiskIoWait,
                               DiskIoWrite, DiskIoWriteReq, DiskIoWrqm}},
      {KLOG, std::nullopt},
      {LOAD, std::vector<Metric>{LoadAvg1Min, LoadAvg5Min, LoadAvg15Min}},
      {MEM, std::nullopt},
      {NET, std::nullopt},
      {PROC, std::vector<Metric>{ProcETime, ProcOpenFile, ProcMemRss, ProcAlive, ProcMemUsage,
                                 ProcCpuUsage, ProcCountStatusR, ProcCountStatusD, ProcCountStatusS,
                                 ProcCountStatusZ}},
      {SELF, std::nullopt},
      {SOCKET, std::nullopt},
  };
  return *overview;
}

const std::string& MetricOverviewJSON() {
  static const std::string* json = [] {
    auto* out = new std::string("{");
    bool first = true;
    for (const auto& [type, list] : MetricOverview()) {
      if (!first) out->push_back(',');
      first = false;
      json::AppendString(type, out);
      out->push_back(':');
      // A missing list becomes null, while a list that is present but empty would become [].
      if (!list) {
        out->append("null");
        continue;
      }
      out->push_back('[');
      for (size_t i = 0; i < list->size(); ++i) {
        const Metric& m = (*list)[i];
        if (i) out->push_back(',');
        out->append("{\"Name\":");
        json::AppendString(m.Name, out);
        out->append(",\"NameCHN\":");
        json::AppendString(m.NameCHN, out);
        out->append(",\"Annotation\":");
        json::AppendString(m.Annotation, out);
        out->push_back('}');
      }
      out->push_back(']');
    }
    out->push_back('}');
    return out;
  }();
  return *json;
}

}  // namespace agent::define
