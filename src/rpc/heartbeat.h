// Calls to the heartbeat service: the alive signal, the version report, the
// monitored items and the kernel-log keywords. Each is one unary call over a
// connection of the heartbeat pool, on the node the hash ring picks for the
// configured ip; nothing is retried here. Safe to call from any thread: the
// calls share only the heartbeat pool, the name container and the counter.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "common/outcome.h"
#include "telvar3.pb.h"

namespace agent::rpc {

absl::StatusOr<telvar3::HeartbeatAliveResponse> MineHeartbeatAlive(int64_t count,
                                                                   const std::string& ip);
absl::Status ReportVersion(const std::string& ip, const std::string& version);
absl::StatusOr<telvar3::MonitorItemsResponse> MinePlugins(const std::string& ip);
// The response as received (ModifyTime included); only the log leaves it out.
absl::StatusOr<telvar3::KernelLogConfResponse> MineKernelLogKeywords(const std::string& ip);
// Calls MineKernelLogKeywords with `ip`; on success replaces the service's
// keywords and sets KlogConfInited (funcs::SetHeartbeatKernelLogKeywords). A
// failed call keeps the previous list.
absl::Status LoadKernelLogKeywords(const std::string& ip);

// How the alive heartbeats went: the node of each call and the error of
// the last failed one (recorded by MineHeartbeatAlive).
common::Outcome& HeartbeatOutcome();

// {"Ip":..,"Count":..,"TimeStamp":..}, every key present.
std::string AgentAliveResponseJson(const telvar3::HeartbeatAliveResponse& r);
// {"Items":[{"Id":..,"Name":..,"Content":..,"ShortName":..}],"SessionId":..};
// "Items" is null when the response holds no keyword.
std::string KlogResponseJson(const telvar3::KernelLogConfResponse& r);

}  // namespace agent::rpc
