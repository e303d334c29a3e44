#include "funcs/sockets.h"

#include <algorithm>
#include <utility>

#include "absl/strings/cord.h"
#include "common/file/file.h"
#include "common/text_fields.h"
#include "define/metrics.h"
#include "funcs/collectors.h"
#include "funcs/strconv.h"
#include "message/metric_value.h"
#include "toolkits/sys/paths.h"
#include "toolkits/sys/tcp_states.h"
#include "zorvik/log/logger.h"

namespace agent::funcs {
namespace {

constexpr define::Metric kTcpEstablish{"sys.host.tcp.establish.count", "TCP连接数(ESTAB)",
                                       "tcp established count"};
constexpr define::Metric kTcpTimeWait{"sys.host.tcp.timewait.count", "TCP连接数(TIME-WAIT)",
                                      "tcp time wait count"};
constexpr define::Metric kTcpCloseWait{"sys.host.tcp.closewait.count", "TCP连接数(CLOSE-WAIT)",
                                       "tcp close wait count"};
constexpr define::Metric kOpenFileUsed{"sys.host.open.file.used", "系统已打开文件句柄数",
                                       "open file handles used"};
constexpr define::Metric kOpenFileUsedPercent{
    "sys.host.open.file.used.percent", "系统打开文件句柄使用率", "open file handles used fraction"};
constexpr define::Metric kOpenFileMax{"sys.host.open.file.max", "系统最大打开文件句柄数",
                                      "open file handles max"};

// The socket states with their metrics, in the order values are emitted.
struct SocketFigure {
  const define::Metric* metric;
  std::string_view state;
};
// Each state must be a key of the summary, because the collector dereferences the lookup
// unchecked; taking the names from kSocketStates ensures that. Reordering kSocketStates would pair
// metrics with the wrong states.
constexpr SocketFigure kSocketFigures[] = {
    {&kTcpEstablish, kSocketStates[0]},
    {&kTcpTimeWait, kSocketStates[1]},
    {&kTcpCloseWait, kSocketStates[2]},
};

// max is the lower of the kernel-wide maximum and the limits.conf value, not the raw kernel
// figure.
struct OpenFiles {
  double used = 0;
  double max = 0;
};
// value is a plain function pointer, so the table's lambdas must stay without captures.
struct OpenFileFigure {
  const define::Metric* metric;
  double (*value)(const OpenFiles&);
};
// The percent figure is a fraction, not multiplied by 100: 2048 used of 65536 gives 0.03125.
constexpr OpenFileFigure kOpenFileFigures[] = {
    {&kOpenFileUsed, [](const OpenFiles& f) { return f.used; }},
    {&kOpenFileUsedPercent, [](const OpenFiles& f) { return f.used / f.max; }},
    {&kOpenFileMax, [](const OpenFiles& f) { return f.max; }},
};

// Copies the words into strings, since the views die with the file text that getSysOpenFileStat
// holds locally.
std::vector<std::string> Words(std::string_view line) {
  std::vector<std::string_view> views;
  common::SplitFields(line, views);
  return {views.begin(), views.end()};
}

// The first word of a mode-0 read as a number, or the logged failure.
absl::StatusOr<double> FirstNumber(const std::string& path, const char* read_line,
                                   const char* parse_line) {
  // The two message arguments are format strings and must each hold exactly one %s, for the error
  // text.
  auto words = getSysOpenFileStat(path, 0);
  if (!words.ok()) {
    ERRORF(read_line, std::string(words.status().message()).c_str());
    return words.status();
  }
  // A file without a first word passes an empty word to the parser, so the vector is not indexed
  // when empty. In file-nr the first of the three numbers is the count of allocated handles.
  auto v = ParseFloat(words->empty() ? std::string_view() : std::string_view((*words)[0]));
  if (!v.ok()) ERRORF(parse_line, std::string(v.status().message()).c_str());
  return v;
}

}  // namespace

absl::StatusOr<SocketSummary> SocketStatSummary() {
  auto counts = sys::TcpStates();
  if (!counts.ok()) return counts.status();
  return SocketSummary{{"ESTAB", static_cast<double>(counts->Established)},
                       {"TIME-WAIT", static_cast<double>(counts->TimeWait)},
                       {"CLOSE-WAIT", static_cast<double>(counts->CloseWait)}};
}

CollectorResult SocketStatSummaryMetrics() {
  auto summary = SocketStatSummary();
  if (!summary.ok()) {
    ERROR("[funcs][SocketStatSummaryMetrics] get ss info failed:", summary.status());
    return std::nullopt;
  }
  std::vector<MetricValue> out;
  out.reserve(std::size(kSocketFigures));
  for (const auto& f : kSocketFigures) {
    out.push_back(
        NewMetricValue(std::string(f.metric->Name), "gauge", {}, summary->find(f.state)->second));
  }
  return out;
}

const std::vector<uint32_t>& Ports() {
  static const std::vector<uint32_t> ports;
  return ports;
}

CollectorResult PortMetrics() {
  std::vector<MetricValue> out;
  // Nothing fills Ports(), so there is never a port to check.
  for (uint32_t port : Ports()) (void)port;
  return out;
}

const absl::Status& LimitUnable() {
  // Built once on first use and never deleted, so the reference stays valid until the process
  // exits. Status equality covers code, message and payloads, so the copy that getSysOpenFileStat
  // returns still equals this object.
  static const absl::Status* unable = [] {
    auto* s = new absl::Status(
        absl::NotFoundError("/etc/security/limits.conf is commented, limit unable"));
    s->SetPayload("agent/LimitUnable", absl::Cord("LimitUnable"));
    return s;
  }();
  return *unable;
}

absl::StatusOr<std::vector<std::string>> getSysOpenFileStat(const std::string& path, int mode) {
  auto text = file::ToString(path);
  if (!text.ok()) return text.status();
  file::LineReader lines(*text);
  if (mode == 0) {
    auto first = lines.ReadLine();
    return first ? Words(*first) : std::vector<std::string>{};
  }
  if (mode == 1) {
    std::vector<std::string_view> words;
    while (auto line = lines.ReadLine()) {
      common::SplitFields(*line, words);
      // The size test comes first because it guards the indexing. The match is strict: "* hard
      // nofile 65536" is taken, while "#* hard nofile 65536", a "soft" line or a line with a
      // trailing remark is passed over. The first match wins, even if a later line sets another
      // value.
      if (words.size() == 4 && words[0] == "*" && words[1] == "hard" && words[2] == "nofile") {
        return std::vector<std::string>(words.begin(), words.end());
      }
    }
    return LimitUnable();
  }
  return absl::InvalidArgumentError("bad mode");
}

CollectorResult OpenFileNum() {
  auto used = FirstNumber(sys::ProcPath("sys/fs/file-nr"),
                          "[funcs][OpenFileNum] read /proc/sys/fs/file-nr failed, err: %s",
                          "[funcs][OpenFileNum] open file used ParseFloat error: %s");
  if (!used.ok()) return std::nullopt;
  auto global_max = FirstNumber(sys::ProcPath("sys/fs/file-max"),
                                "[funcs][OpenFileNum] read /proc/sys/fs/file-max failed, err: %s",
                                "[funcs][OpenFileNum] open file max global ParseFloat error: %s");
  if (!global_max.ok()) return std::nullopt;

  // Starting from the kernel maximum makes the min() below a no-op when limits.conf sets nothing.
  double local_max = *global_max;
  auto limit = getSysOpenFileStat(sys::EtcPath("security/limits.conf"), 1);
  if (limit.ok()) {
    // Index 3 is valid because mode 1 succeeds only with exactly four words. A value that does not
    // parse drops all the open-file gauges for this cycle, not just the maximum.
    auto v = ParseFloat((*limit)[3]);
    if (!v.ok()) {
      ERRORF("[funcs][OpenFileNum] open file max local ParseFloat error: %s",
             std::string(v.status().message()).c_str());
      return std::nullopt;
    }
    local_max = *v;
  } else if (limit.status() != LimitUnable() && !absl::IsNotFound(limit.status())) {
    // A missing file (minimal images, containers) is a file without the
    // line: the kernel-wide maximum stands alone.
    ERRORF("[funcs][OpenFileNum] read /etc/security/limits.conf failed, err: %s",
           std::string(limit.status().message()).c_str());
    return std::nullopt;
  }

  // The lower limit applies: a file-max of 1000000 with a nofile of 65536 gives 65536, while a
  // file-max of 50000 with the same nofile stays 50000.
  OpenFiles f{*used, std::min(*global_max, local_max)};
  std::vector<MetricValue> out;
  out.reserve(std::size(kOpenFileFigures));
  for (const auto& fig : kOpenFileFigures) {
    out.push_back(NewMetricValue(std::string(fig.metric->Name), "gauge", {}, fig.value(f)));
  }
  return out;
}

}  // namespace agent::funcs
