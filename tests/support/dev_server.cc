/*
 * Drives a devserver child process from a test. Start turns the options into arguments and learns
 * the port from the child's standard output; Down, Up and SetFaults each trigger a change and then
 * read that same stream until the matching line confirms it. What the server received is read from
 * files instead: its output file for values, its log for repeats and heartbeats. Those files live
 * in dir_, which outlasts Stop and a further Start and goes with the object.
 */
#include "support/dev_server.h"

#include <google/protobuf/util/json_util.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"

namespace agent::testing {
namespace {

// Applies to each line read, not to a whole wait: unrelated output starts the 30 seconds again.
constexpr auto kLineTimeout = std::chrono::seconds(30);
constexpr char kListening[] = "devserver listening 127.0.0.1:";
constexpr char kDown[] = "devserver down";
constexpr char kFaults[] = "devserver faults ";
constexpr char kRepeat[] = "devserver: repeat of session ";

}  // namespace

DevServer::DevServer() = default;

DevServer::~DevServer() {
  Stop();
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

std::string DevServer::BinaryPath() {
  const char* env = std::getenv("AGENT_DEVSERVER");
  if (env != nullptr && *env != '\0') return env;
  return std::string(AGENT_BINARY_DIR) + "/bin/devserver";
}

std::string DevServer::Address() const { return absl::StrCat("127.0.0.1:", port_); }

absl::Status DevServer::Start(const DevServerOptions& o) {
  // A second Start keeps the directory, and Subprocess appends to the log, so counts taken from
  // the log cover earlier runs too.
  if (dir_.empty()) {
    auto dir = MakeTempDir("devserver-test");
    if (!dir.ok()) return dir.status();
    dir_ = *dir;
  }
  std::vector<std::string> argv = {BinaryPath(), absl::StrCat("--port=", o.port),
                                   "--out=" + output_path()};
  if (!o.zk.empty()) argv.push_back("--zk=" + o.zk);
  if (!o.transfer_dir.empty()) argv.push_back("--transfer-dir=" + o.transfer_dir);
  if (!o.heartbeat_dir.empty()) argv.push_back("--heartbeat-dir=" + o.heartbeat_dir);
  if (!o.gray_dir.empty()) argv.push_back("--gray-dir=" + o.gray_dir);
  if (o.fail_rate > 0) argv.push_back(absl::StrCat("--fail-rate=", o.fail_rate));
  if (o.delay_ms > 0) argv.push_back(absl::StrCat("--delay-ms=", o.delay_ms));
  if (o.invalid) argv.push_back("--invalid");
  if (!o.invalid_metric.empty()) argv.push_back("--invalid-metric=" + o.invalid_metric);
  if (!o.answers_file.empty()) argv.push_back("--answers=" + o.answers_file);
  argv.push_back("--control=" + control_path());
  argv.insert(argv.end(), o.extra_args.begin(), o.extra_args.end());
  if (auto st = proc_.Start(argv, log_path()); !st.ok()) return st;
  std::string line;
  if (auto st = WaitForLine(kListening, &line); !st.ok()) {
    // Without this the child would keep running and a new Start would be refused as already
    // running.
    proc_.Stop();
    return st;
  }
  int port = 0;
  if (!absl::SimpleAtoi(line.substr(sizeof(kListening) - 1), &port) || port <= 0) {
    proc_.Stop();
    return absl::InternalError("bad listening line: " + line);
  }
  port_ = port;
  return absl::OkStatus();
}

// Lines that do not match are consumed and dropped, so callers have to wait for lines in the order
// the server prints them.
absl::Status DevServer::WaitForLine(const std::string& prefix, std::string* line) {
  while (true) {
    auto got = proc_.ReadLine(kLineTimeout);
    if (!got.ok()) {
      return absl::Status(got.status().code(),
                          absl::StrCat("devserver: waiting for \"", prefix,
                                       "\": ", got.status().message(), " (log ", log_path(), ")"));
    }
    if (absl::StartsWith(*got, prefix)) {
      *line = *got;
      return absl::OkStatus();
    }
  }
}

void DevServer::Stop() { proc_.Stop(); }

absl::Status DevServer::Down() {
  if (auto st = proc_.Signal(SIGUSR1); !st.ok()) return st;
  std::string line;
  return WaitForLine(kDown, &line);
}

absl::Status DevServer::Up() {
  if (auto st = proc_.Signal(SIGUSR2); !st.ok()) return st;
  std::string line;
  // The port in this line is not read again; port_ keeps the value from Start.
  return WaitForLine(kListening, &line);
}

absl::Status DevServer::SetFaults(int delay_ms, double fail_rate) {
  // Written as a negated range so that NaN, which fails both comparisons, is rejected too.
  if (delay_ms < 0 || !(fail_rate >= 0 && fail_rate <= 1)) {
    return absl::InvalidArgumentError(
        absl::StrCat("SetFaults(", delay_ms, ", ", fail_rate, "): out of range"));
  }
  if (dir_.empty()) return absl::FailedPreconditionError("devserver not started");
  // The temporary file sits in the same directory, so the rename replaces the control file in one
  // step and a reader sees either the old or the new text whole.
  const std::string tmp = control_path() + ".tmp";
  {
    char text[96];
    // 17 significant digits carry the double through text unchanged: 0.1 is written as
    // 0.10000000000000001, and %g shows it as 0.1 again.
    std::snprintf(text, sizeof(text), "{\"delay_ms\": %d, \"fail_rate\": %.17g}\n", delay_ms,
                  fail_rate);
    std::ofstream out(tmp, std::ios::trunc);
    out << text;
    if (!out.flush()) return absl::InternalError("cannot write " + tmp);
  }
  if (std::rename(tmp.c_str(), control_path().c_str()) != 0) {
    return absl::InternalError("cannot rename " + tmp);
  }
  // The server prints the values as %g; the line it prints for this file
  // is the first one that shows them.
  char want[128];
  std::snprintf(want, sizeof(want), "%sdelay-ms=%d fail-rate=%g", kFaults, delay_ms, fail_rate);
  std::string line;
  while (true) {
    if (auto st = WaitForLine(kFaults, &line); !st.ok()) return st;
    if (line == want) return absl::OkStatus();
  }
}

size_t DevServer::DroppedRepeats() const {
  std::ifstream in(log_path());
  size_t n = 0;
  for (std::string line; std::getline(in, line);) n += absl::StartsWith(line, kRepeat);
  return n;
}

std::vector<std::string> DevServer::HeartbeatCalls() const {
  static const std::string kHb = "devserver: hb ";
  std::ifstream in(log_path());
  std::vector<std::string> calls;
  for (std::string line; std::getline(in, line);) {
    if (absl::StartsWith(line, kHb)) calls.push_back(line.substr(kHb.size()));
  }
  return calls;
}

std::vector<std::string> DevServer::ReceivedLines() const {
  std::ifstream in(output_path(), std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Only whole lines: a batch may be in the middle of being appended.
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', start)) {
    // For "a\n\nb\nc" this yields a and b: the empty line is skipped and c still lacks its
    // newline.
    if (nl > start) lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

absl::StatusOr<std::vector<telvar3::TransferRequest::MetricValue>> DevServer::ReceivedValues()
    const {
  std::vector<telvar3::TransferRequest::MetricValue> values;
  for (const auto& line : ReceivedLines()) {
    telvar3::TransferRequest::MetricValue mv;
    auto st = google::protobuf::util::JsonStringToMessage(line, &mv);
    // One undecodable line fails the whole call, and the values decoded before it are not
    // returned.
    if (!st.ok()) return absl::DataLossError(absl::StrCat("bad line ", line, ": ", st.ToString()));
    values.push_back(std::move(mv));
  }
  return values;
}

absl::Status DevServer::WaitForValues(size_t n, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The count is taken before the clock is checked, so values already there succeed even with a
  // timeout of 0.
  while (ReceivedLines().size() < n) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return absl::DeadlineExceededError(
          absl::StrCat("devserver received ", ReceivedLines().size(), " of ", n, " values"));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return absl::OkStatus();
}

}  // namespace agent::testing
