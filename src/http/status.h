// The status document of GET /api/status and `agent -status`: what the
// running agent is and whether it is healthy (ZooKeeper, the name service's
// nodes, the send path, the resend directories, each collector group, the
// heartbeat). StatusDocument gathers the live figures; everything else is a
// pure function of a document, so the agent, the -status command and the
// tests judge and render the same way. Safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace agent::http {

// Sends that have failed without a success for longer than this make the
// agent degraded.
inline constexpr int64_t kSendFailingSeconds = 60;
// How long the document waits for a resend directory to answer.
inline constexpr std::chrono::milliseconds kResendAnswerWait{1000};

// The document of the running agent, "healthy" and "reasons" included.
// Waits up to kResendAnswerWait for the resend directories: call it off the
// event loop.
nlohmann::ordered_json StatusDocument();

// Why a document is degraded, judged by its own figures and its "now";
// empty when healthy:
//   "no ZooKeeper session (<state>)"
//   "no transfer node in <directory>"
//   "sends failing for <n> s: <last error>"
//   "group <n> (<collectors>) stuck for <n> s" / "... missed its period"
//   "resend directory <label> (<path>) does not answer" / "... cannot be read: <error>"
std::vector<std::string> DegradedReasons(const nlohmann::ordered_json& doc);

// "agent 2.4.4 running since 2026-01-04 10:00:00 +0800: healthy", or
// "...: degraded: " and the reasons joined by "; ".
std::string StatusHeadline(const nlohmann::ordered_json& doc);

// What `agent -status` prints: the headline, then one section per topic,
// its keys aligned.
std::string RenderStatusText(const nlohmann::ordered_json& doc);

}  // namespace agent::http
