/*
 * Runs the one-shot commands and turns each outcome into an exit status. The three that take a
 * path begin alike: a log sink is installed, then ReadChecked loads the file and prints the
 * message if it is refused. After that the check only warns and confirms, the group run publishes
 * the configuration before collecting, and the status question goes over HTTP to the loopback port
 * named in the file.
 */
#include "http/commands.h"

#include <cstdio>
#include <memory>
#include <string>

#include "absl/strings/numbers.h"
#include "absl/time/clock.h"
#include "common/http_client.h"
#include "config/config.h"
#include "cron/one_shot.h"
#include "http/status.h"
#include "prom/gauges.h"
#include "zorvik/log/logger.h"

namespace agent::http {
namespace {

constexpr int kGroups = 15;
// How long -status waits for the agent's answer.
constexpr absl::Duration kStatusWait = absl::Seconds(10);

// The flush keeps a warning ahead of a later line when both streams end up in the same place.
void Print(std::FILE* to, const std::string& text) {
  std::fputs(text.c_str(), to);
  std::fflush(to);
}

// The file as start-up reads it; its message on standard error when refused.
absl::StatusOr<config::GlobalConfig> ReadChecked(const std::string& path) {
  absl::StatusOr<config::GlobalConfig> cfg = config::ReadConfigFile(path);
  if (!cfg.ok()) Print(stderr, std::string(cfg.status().message()) + "\n");
  return cfg;
}

}  // namespace

int CheckConfigCommand(const std::string& path) {
  log::UseLineSink([](log::Level, std::string_view) {}, log::kError);
  absl::StatusOr<config::GlobalConfig> cfg = ReadChecked(path);
  if (!cfg.ok()) return kExitFailed;
  if (cfg->Transfer.Token.empty()) {
    Print(stderr,
          "[WARN][main] transfer.token is empty: the transfer service rejects the agent's "
          "values\n");
  }
  Print(stdout, "configuration ok: " + path + "\n");
  return kExitOk;
}

// An explicit 0 is refused because 0 stands for an empty flag: "" gives 0, "15" gives 15, while
// "0", "16" and "x" give the error. The message spells out the upper bound, so it must change
// together with kGroups.
absl::StatusOr<int> ParseGroupFlag(const std::string& text) {
  if (text.empty()) return 0;
  int n = 0;
  if (!absl::SimpleAtoi(text, &n) || n < 1 || n > kGroups) {
    return absl::InvalidArgumentError("invalid value \"" + text +
                                      "\" for flag -group: a collector group from 1 to 15");
  }
  return n;
}

int TestGroupsCommand(const std::string& path, int group) {
  // Installed before the file is read, so that lines logged while loading go to the same sink as
  // those of the run.
  log::UseLineSink(cron::CaptureLogLine, log::kWarn);
  absl::StatusOr<config::GlobalConfig> cfg = ReadChecked(path);
  if (!cfg.ok()) return kExitFailed;
  config::SetConfig(std::make_shared<const config::GlobalConfig>(*cfg));
  // The collectors set their exposition gauges as they measure.
  prom::RegisterGauges();
  Print(stdout, cron::RenderOneShot(cron::RunGroupsOnce(*cfg, group)));
  return kExitOk;
}

int StatusCommand(const std::string& path, bool json) {
  log::UseLineSink([](log::Level, std::string_view) {}, log::kError);
  absl::StatusOr<config::GlobalConfig> cfg = ReadChecked(path);
  if (!cfg.ok()) return kExitNoAgent;
  const int port = static_cast<int>(cfg->Http.ListenPort);
  if (!cfg->Http.Enabled) {
    Print(stderr, "no agent can be asked: http.enabled is false in " + path + "\n");
    return kExitNoAgent;
  }
  httpc::Options options;
  options.deadline = absl::Now() + kStatusWait;
  absl::StatusOr<httpc::Response> res =
      httpc::Call("127.0.0.1", port, "GET", "/api/status", {}, {}, options);
  const std::string where = "127.0.0.1:" + std::to_string(port);
  if (!res.ok()) {
    Print(stderr,
          "no agent answers on " + where + ": " + std::string(res.status().message()) + "\n");
    return kExitNoAgent;
  }
  nlohmann::ordered_json doc = nlohmann::ordered_json::parse(res->body, nullptr, false);
  // With exceptions off, a body that is not JSON parses to a discarded value, which is not an
  // object, so this test covers broken JSON too. It also keeps value() below from throwing on a
  // non-object.
  if (res->status != 200 || !doc.is_object()) {
    Print(stderr, "the agent on " + where + " answered " + std::to_string(res->status) +
                      " without a status document: " + res->body + "\n");
    return kExitNoAgent;
  }
  Print(stdout, json ? res->body + "\n" : RenderStatusText(doc));
  // A document without "healthy" counts as degraded.
  return doc.value("healthy", false) ? kExitOk : kExitFailed;
}

}  // namespace agent::http
