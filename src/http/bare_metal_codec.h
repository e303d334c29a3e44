// The parts of the bare-metal routes that need no call: the decoding of a
// mini host's body into its request message, and the answer documents built
// from the heartbeat service's replies (bare_metal.h makes the calls). Pure
// functions, safe from any thread.
#pragma once

#include <google/protobuf/message.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "telvar3.pb.h"

namespace agent::http {

using BareMetalJson = nlohmann::ordered_json;

// Decodes `body` into `msg` as the pushed bodies are decoded (push_decode.h);
// the problem's text when it is not the message.
std::optional<std::string> DecodeMiniHostBody(std::string_view body,
                                              google::protobuf::Message* msg);

// Sets "Port" (null when empty) and "Process" (null when empty; each entry
// with "ProcessName" and "ProcessType" when not empty or 0) of the
// "/process" answer from a MinePlugins reply.
void AppendProcessAnswer(const telvar3::MonitorItemsResponse& reply, BareMetalJson* doc);

// The "DataSet" of the "/klog" answer: "KlogConfs" (when any; each field
// when not empty or 0) and "SessionId" (when not empty).
BareMetalJson KlogDataSet(const telvar3::KernelLogConfResponse& reply);

}  // namespace agent::http
