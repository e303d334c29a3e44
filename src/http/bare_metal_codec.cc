/*
 * Converts between the JSON of the mini hosts and the protobuf messages of the heartbeat service,
 * without making a call itself. Decoding first parses the text and then fills the message, and the
 * first problem found is returned as text. The two reply builders show missing data differently:
 * one writes null lists, the other leaves keys out.
 */
#include "http/bare_metal_codec.h"

#include <utility>

#include "http/push_decode.h"

namespace agent::http {

std::optional<std::string> DecodeMiniHostBody(std::string_view body,
                                              google::protobuf::Message* msg) {
  DecodeProblem problem;
  std::optional<PushJson> doc = ParsePushBody(body, &problem);
  if (!doc) return problem.text;
  if (std::optional<DecodeProblem> bad = DecodeMessage(*doc, msg)) return bad->text;
  return std::nullopt;
}

void AppendProcessAnswer(const telvar3::MonitorItemsResponse& reply, BareMetalJson* doc) {
  // Starts as null and becomes an array at the first push_back, so ports 80 and 443 give [80,443]
  // while no ports give null.
  BareMetalJson ports(nullptr);
  for (uint32_t p : reply.monitorports()) ports.push_back(p);
  BareMetalJson procs(nullptr);
  for (const auto& p : reply.monitorprocesses()) {
    // Made an object at once, so an entry with neither field set is written as {} and not as null.
    BareMetalJson e = BareMetalJson::object();
    if (!p.processname().empty()) e["ProcessName"] = p.processname();
    if (p.processtype() != 0) e["ProcessType"] = p.processtype();
    procs.push_back(std::move(e));
  }
  (*doc)["Port"] = std::move(ports);
  (*doc)["Process"] = std::move(procs);
}

BareMetalJson KlogDataSet(const telvar3::KernelLogConfResponse& reply) {
  BareMetalJson set = BareMetalJson::object();
  if (reply.klogconfs_size() > 0) {
    BareMetalJson confs = BareMetalJson::array();
    for (const auto& k : reply.klogconfs()) {
      BareMetalJson e = BareMetalJson::object();
      if (k.id() != 0) e["Id"] = k.id();
      if (!k.name().empty()) e["Name"] = k.name();
      if (!k.content().empty()) e["Content"] = k.content();
      if (k.modifytime() != 0) e["ModifyTime"] = k.modifytime();
      if (!k.shortname().empty()) e["ShortName"] = k.shortname();
      confs.push_back(std::move(e));
    }
    set["KlogConfs"] = std::move(confs);
  }
  if (!reply.sessionid().empty()) set["SessionId"] = reply.sessionid();
  return set;
}

}  // namespace agent::http
