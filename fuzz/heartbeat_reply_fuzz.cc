// Fuzz target for the handling of the heartbeat service's replies that needs
// no network. Each input is read as a MinePlugins reply
// (MonitorItemsResponse) and as a MineKernelLogKeywords reply
// (KernelLogConfResponse); their fields do not overlap, so one input often
// is both. A monitored-items reply replaces the heartbeat part of the
// monitored-process list (SetHeartbeatMonitorProcesses, as the sync job
// does) and is rendered as the bare-metal "/process" answer; a keyword
// reply replaces the service's keywords (SetHeartbeatKernelLogKeywords, as
// LoadKernelLogKeywords does), which are then matched, and is rendered as
// the "/klog" answer. The configuration holds two monitored processes and
// one keyword of its own, so the merges are exercised too.
#include <google/protobuf/stubs/logging.h>

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/utf8.h"
#include "config/config.h"
#include "funcs/klog_keywords.h"
#include "funcs/monitor_list.h"
#include "fuzz_support.h"
#include "http/bare_metal_codec.h"
#include "telvar3.pb.h"

namespace agent {
namespace {

using fuzz::Hex;
using http::BareMetalJson;

const std::vector<config::MonitorProcessConfig> kLocalProcesses = {{"sshd", 1}, {"nginx", 2}};
const std::vector<config::KlogKeyword> kLocalKeywords = {{"Machine check", "mce"}};

// The rendered answer `doc`: valid UTF-8 without raw <, > or &, and JSON
// that reads back as the same document.
BareMetalJson CheckRendered(const BareMetalJson& doc) {
  const std::string text = json::Dump(doc);
  FUZZ_CHECK(utf8::Valid(text), Hex(text));
  FUZZ_CHECK(text.find_first_of("<>&") == std::string::npos, Hex(text));
  BareMetalJson back = BareMetalJson::parse(text, nullptr, false);
  FUZZ_CHECK(!back.is_discarded(), Hex(text));
  FUZZ_CHECK(back == doc, Hex(text));
  return back;
}

void CheckMonitorItems(const telvar3::MonitorItemsResponse& reply) {
  const size_t kept = funcs::SetHeartbeatMonitorProcesses(reply.monitorprocesses());
  // The entries kept: named, first of their name, at most the limit.
  std::vector<const telvar3::MonitorProcess*> want;
  std::set<std::string> names;
  for (const auto& e : reply.monitorprocesses()) {
    if (e.processname().empty() || names.contains(e.processname())) continue;
    if (want.size() == funcs::kMaxMonitorProcesses) continue;
    names.insert(e.processname());
    want.push_back(&e);
  }
  FUZZ_CHECK(kept == want.size(), reply.ShortDebugString());
  // The list: the configuration's entries, then the reply's others.
  std::shared_ptr<const funcs::MonitorProcessList> list = funcs::MonitorProcesses();
  size_t i = 0;
  std::set<std::string> local;
  for (const auto& p : kLocalProcesses) {
    FUZZ_CHECK(i < list->size() && (*list)[i].processname() == p.Name &&
                   (*list)[i].processtype() == p.Type,
               reply.ShortDebugString());
    local.insert(p.Name);
    ++i;
  }
  for (const telvar3::MonitorProcess* e : want) {
    if (local.contains(e->processname())) continue;
    FUZZ_CHECK(i < list->size() && (*list)[i].SerializeAsString() == e->SerializeAsString(),
               reply.ShortDebugString());
    ++i;
  }
  FUZZ_CHECK(i == list->size(), reply.ShortDebugString());

  BareMetalJson doc;
  http::AppendProcessAnswer(reply, &doc);
  BareMetalJson back = CheckRendered(doc);
  FUZZ_CHECK(reply.monitorports_size() == 0
                 ? back["Port"].is_null()
                 : back["Port"].size() == size_t(reply.monitorports_size()),
             back.dump());
  FUZZ_CHECK(reply.monitorprocesses_size() == 0
                 ? back["Process"].is_null()
                 : back["Process"].size() == size_t(reply.monitorprocesses_size()),
             back.dump());
}

void CheckKlogConf(const telvar3::KernelLogConfResponse& reply) {
  funcs::SetHeartbeatKernelLogKeywords(reply);
  FUZZ_CHECK(funcs::KlogConfInited.load(), "keywords not marked as loaded");
  // The list: the reply's keywords in order, then the configuration's
  // keywords whose name the reply does not hold.
  std::vector<funcs::KlogConf> items = funcs::KlogConfPointer().items();
  size_t i = 0;
  std::set<std::string> names;
  for (const auto& k : reply.klogconfs()) {
    FUZZ_CHECK(i < items.size() && items[i].Id == k.id() && items[i].Name == k.name() &&
                   items[i].Content == k.content() && items[i].ShortName == k.shortname(),
               reply.ShortDebugString());
    names.insert(k.name());
    ++i;
  }
  for (const auto& k : kLocalKeywords) {
    if (names.contains(k.Name)) continue;
    FUZZ_CHECK(i < items.size() && items[i].Name == k.Name && items[i].ShortName == k.ShortName,
               reply.ShortDebugString());
    ++i;
  }
  FUZZ_CHECK(i == items.size(), reply.ShortDebugString());

  // A match names a keyword of the list; a keyword of letters, digits and
  // spaces matches its own text, so a keyword at or before it is found.
  for (size_t k = 0; k < items.size() && k < 8; ++k) {
    for (int which = 0; which < 2; ++which) {
      const std::string& message = which == 0 ? items[k].Name : items[k].Content;
      std::optional<std::string> got = funcs::KlogConfPointer().Match(message);
      size_t at = items.size();
      if (got) {
        at = 0;
        while (at < items.size() && items[at].Name != *got) ++at;
        FUZZ_CHECK(at < items.size(), *got);
      }
      bool plain = which == 0 && !items[k].Name.empty();
      for (char c : items[k].Name) {
        plain = plain && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                          (c >= '0' && c <= '9') || c == ' ');
      }
      if (plain) FUZZ_CHECK(at <= k, Hex(items[k].Name));
    }
  }

  BareMetalJson set = http::KlogDataSet(reply);
  BareMetalJson back = CheckRendered(set);
  if (reply.klogconfs_size() == 0) {
    FUZZ_CHECK(!back.contains("KlogConfs"), back.dump());
  } else {
    FUZZ_CHECK(back["KlogConfs"].size() == size_t(reply.klogconfs_size()), back.dump());
  }
  FUZZ_CHECK(back.contains("SessionId") == !reply.sessionid().empty(), back.dump());
}

}  // namespace
}  // namespace agent

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  using namespace agent;
  fuzz::QuietLogs();
  // A string field that is not UTF-8 fails the parse; protobuf's own line
  // about it would fill the output.
  google::protobuf::SetLogHandler(nullptr);
  auto cfg = std::make_shared<config::GlobalConfig>();
  cfg->Monitor.Processes = kLocalProcesses;
  cfg->Klog.Keywords = kLocalKeywords;
  config::SetConfig(cfg);
  funcs::KlogConfPointer().SetLocal(kLocalKeywords);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace agent;
  fuzz::TrimLogs();
  telvar3::MonitorItemsResponse items;
  if (items.ParseFromArray(data, static_cast<int>(size))) CheckMonitorItems(items);
  telvar3::KernelLogConfResponse klog;
  if (klog.ParseFromArray(data, static_cast<int>(size))) CheckKlogConf(klog);
  return 0;
}
