/*
 * These tests pin how a status document becomes a list of degraded reasons, a one-line headline
 * and a multi-line text. Each starts from one healthy JSON document, built at a fixed time, and
 * changes only the fields it is about. The first test compares the full list from DegradedReasons
 * for each edit. The second renders a document with StatusHeadline and RenderStatusText and checks
 * the wording and the column layout. No agent or clock is involved, so the results depend on the
 * document alone.
 */
#include "http/status.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "cron/scheduler.h"

namespace agent::http {
namespace {

using Json = nlohmann::ordered_json;

// The literal times in Healthy() are chosen around this value: the last send success, 1767519990,
// lies ten seconds before it. Change them together.
constexpr int64_t kNow = 1767520000;

// A healthy document as StatusDocument builds it.
Json Healthy() {
  // The raw string is interrupted twice to splice in numbers: "now" is kNow and "started" is an
  // hour earlier, 1767516400, the same second as the ZooKeeper "since".
  return Json::parse(R"({
    "version": "2.4.4", "now": )" +
                     std::to_string(kNow) + R"(, "started": )" + std::to_string(kNow - 3600) +
                     R"(, "healthy": true, "reasons": [],
    "address": {"ip": "10.1.2.3", "origin": "configuration file", "since": 0},
    "configuration": {"file": "/opt/agent/etc/cfg.json", "last_reload": 0,
                      "last_reload_result": ""},
    "zookeeper": {"servers": "127.0.0.1:2181", "state": "StateHasSession", "since": 1767516400},
    "name_service": {
      "transfer": {"directory": "/d/transfer", "nodes": ["127.0.0.1:4001"], "in_use": "127.0.0.1:4001"},
      "heartbeat": {"directory": "/d/heartbeat", "nodes": ["127.0.0.1:4002"], "in_use": ""}},
    "send": {"collecting": true, "fixed_address": "", "queued": 900, "waiting": 0, "sent": 900,
             "failed": 0, "retried": 0, "lost": 0, "last_success": 1767519990, "last_error": "",
             "last_error_time": 0, "failing_since": 0},
    "resend": [{"label": "main", "path": "/opt/agent/data/resend", "files": 0, "bytes": 0,
                "oldest_value_age": 0, "replay": "idle", "answers": true, "error": ""}],
    "groups": [{"group": 6, "collectors": ["CpuMetrics"], "period": 60, "cycles": 60,
                "last_start": 1767519970, "last_duration_ms": 3, "last_values": 300,
                "overruns": 0, "last_error": "", "last_error_time": 0, "running_ms": 0,
                "stuck": false}],
    "heartbeat": {"node": "127.0.0.1:4002", "last_success": 1767519999, "last_error": "",
                  "last_error_time": 0}
  })");
}

TEST(StatusTest, EachDegradedReasonFromTheDocumentsFigures) {
  struct Case {
    std::string name;
    std::function<void(Json&)> edit;
    // The complete list in order, so an additional reason fails the case as much as a missing one.
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"healthy", [](Json&) {}, {}},
      {"zookeeper connecting",
       [](Json& d) { d["zookeeper"]["state"] = "StateConnecting"; },
       {"no ZooKeeper session (StateConnecting)"}},
      {"zookeeper never connected",
       [](Json& d) { d["zookeeper"]["state"] = "no connection"; },
       {"no ZooKeeper session (no connection)"}},
      {"no transfer node",
       [](Json& d) { d["name_service"]["transfer"]["nodes"] = Json::array(); },
       {"no transfer node in /d/transfer"}},
      {"no node but a fixed transfer.addr",
       [](Json& d) {
         d["name_service"]["transfer"]["nodes"] = Json::array();
         // With a fixed address set, the empty node list that counts as a reason in the previous
         // case is expected to give none.
         d["send"]["fixed_address"] = "10.0.0.9:8433";
       },
       {}},
      {"sends failing for under a minute",
       [](Json& d) {
         // Exactly at the limit is still healthy; the next case goes one second further and
         // expects a reason.
         d["send"]["failing_since"] = kNow - kSendFailingSeconds;
         d["send"]["last_error"] = "unavailable";
       },
       {}},
      {"sends failing for over a minute",
       [](Json& d) {
         // The reported time is "now" minus "failing_since", here kSendFailingSeconds + 1. The
         // expected 61 s therefore also fixes the constant at 60.
         d["send"]["failing_since"] = kNow - kSendFailingSeconds - 1;
         d["send"]["last_error"] = "connection refused";
       },
       {"sends failing for 61 s: connection refused"}},
      {"last cycle longer than its period",
       [](Json& d) { d["groups"][0]["last_duration_ms"] = 60001; },
       {"group 6 (CpuMetrics) missed its period"}},
      {"cycle under way longer than its period",
       [](Json& d) { d["groups"][0]["running_ms"] = 61000; },
       {"group 6 (CpuMetrics) missed its period"}},
      {"stuck cycle",
       [](Json& d) {
         // 200000 ms also exceeds the 60 s period, yet only the stuck reason is expected: it
         // replaces the missed-period one.
         d["groups"][0]["running_ms"] = 200000;
         d["groups"][0]["stuck"] = true;
       },
       {"group 6 (CpuMetrics) stuck for 200 s"}},
      {"resend directory silent",
       [](Json& d) { d["resend"][0]["answers"] = false; },
       {"resend directory main (/opt/agent/data/resend) does not answer"}},
      {"resend directory unreadable",
       [](Json& d) { d["resend"][0]["error"] = "stat: permission denied"; },
       {"resend directory main (/opt/agent/data/resend) cannot be read: stat: permission "
        "denied"}},
      {"several at once",
       [](Json& d) {
         // Two faults together fix the order of the reasons: ZooKeeper before the transfer nodes.
         d["zookeeper"]["state"] = "StateDisconnected";
         d["name_service"]["transfer"]["nodes"] = Json::array();
       },
       {"no ZooKeeper session (StateDisconnected)", "no transfer node in /d/transfer"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh document for each case keeps one edit from leaking into the next.
    Json doc = Healthy();
    c.edit(doc);
    EXPECT_EQ(DegradedReasons(doc), c.want);
  }
}

TEST(StatusTest, HeadlineAndTextShowEveryTopic) {
  Json doc = Healthy();
  const std::string headline = StatusHeadline(doc);
  EXPECT_EQ(headline.rfind("agent 2.4.4 running since ", 0), 0u) << headline;
  // Nine is the length of ": healthy", so nothing may follow it.
  EXPECT_EQ(headline.substr(headline.size() - 9), ": healthy");

  // Only "reasons" changes; "healthy" stays true and the ZooKeeper state still has its session.
  // The degraded headline must therefore come from this list, joined with "; ".
  doc["reasons"] = {"no ZooKeeper session (StateConnecting)", "no transfer node in /d/transfer"};
  EXPECT_NE(StatusHeadline(doc).find(": degraded: no ZooKeeper session (StateConnecting); no "
                                     "transfer node in /d/transfer"),
            std::string::npos);

  const std::string text = RenderStatusText(doc);
  EXPECT_EQ(text.rfind(StatusHeadline(doc) + "\n", 0), 0u) << text;
  for (const char* topic :
       {"\naddress\n", "\nconfiguration\n", "\nzookeeper\n", "\nname service\n", "\nsend path\n",
        "\nresend main\n", "\nheartbeat\n", "\ncollector groups\n"}) {
    EXPECT_NE(text.find(topic), std::string::npos) << topic << text;
  }
  // Keys are aligned: the values of every section start in one column.
  std::set<size_t> columns;
  // "transfer" must be rendered before "transfer in use": the search for the shorter key matches
  // both lines and takes the first.
  for (const auto& [key, value] :
       std::vector<std::pair<std::string, std::string>>{{"ip", "10.1.2.3"},
                                                        {"session", "StateHasSession"},
                                                        {"transfer", "/d/transfer: 127.0.0.1:4001"},
                                                        {"transfer in use", "127.0.0.1:4001"},
                                                        {"sent", "900"},
                                                        {"node", "127.0.0.1:4002"}}) {
    SCOPED_TRACE(key);
    const size_t at = text.find("\n  " + key + " ");
    ASSERT_NE(at, std::string::npos) << text;
    const size_t line_end = text.find('\n', at + 1);
    // Skipping the newline leaves the two-space indent at the start, so the key ends at 2 +
    // key.size(), which is 4 for "ip".
    const std::string line = text.substr(at + 1, line_end - at - 1);
    const size_t value_at = line.find(value, 2 + key.size());
    ASSERT_NE(value_at, std::string::npos) << line;
    // Nothing but spaces may stand between key and value.
    EXPECT_EQ(line.find_first_not_of(' ', 2 + key.size()), value_at) << line;
    columns.insert(value_at);
  }
  // The set merges equal columns, so a single entry means that all the sampled values line up.
  EXPECT_EQ(columns.size(), 1u);
  EXPECT_NE(text.find("6 CpuMetrics"), std::string::npos) << text;
  EXPECT_NE(text.find("60 s"), std::string::npos) << text;
}

}  // namespace
}  // namespace agent::http
