// Entry point: parses the command line, then wires the modules together in
// their start-up order and waits for a termination signal.
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "absl/synchronization/mutex.h"
#include "cache/receive_data.h"
#include "cache/resend.h"
#include "cache/resend_report.h"
#include "cgroup/cgroup.h"
#include "common/flags.h"
#include "common/go_time.h"
#include "common/posix.h"
#include "common/sd_notify.h"
#include "common/timer.h"
#include "common/version.h"
#include "config/config.h"
#include "config/local_ip.h"
#include "config/reload.h"
#include "cron/history.h"
#include "cron/scheduler.h"
#include "cron/service_jobs.h"
#include "cron/sync_job.h"
#include "cron/watchdog.h"
#include "http/commands.h"
#include "http/http_server.h"
#include "http/status.h"
#include "http/upload_mode.h"
#include "ns/name_service.h"
#include "plugins/cmd.h"
#include "prom/gauges.h"
#include "rpc/grpc_cache.h"
#include "rpc/grpc_runtime.h"
#include "rpc/transfer.h"
#include "zorvik/log/logger.h"

namespace agent {
namespace {

// Write end of the pipe the signal handler reports to.
int signal_pipe_write = -1;

const char* SignalName(int sig) {
  switch (sig) {
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    case SIGQUIT:
      return "quit";
    default:
      return "signal";
  }
}

// Appends the start line to fatal.log in the log directory.
void catchFatalInfo(const std::string& logdir) {
  std::string path = logdir.empty() ? "fatal.log" : logdir + "/fatal.log";
  common::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0660));
  if (!fd.valid()) {
    std::string err = "open " + path + ": " + std::strerror(errno);
    INFOF("[main] open fatal path err: %s \n", err.c_str());
    std::printf("[main] open fatal path err: %s \n", err.c_str());
    std::fflush(stdout);
    return;
  }
  std::string line = "agent start time: " + timefmt::NowLongTime() + "\n";
  size_t off = 0;
  while (off < line.size()) {
    ssize_t n = ::write(fd.get(), line.data() + off, line.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ERRORF("[main][catchFatalInfo]  write time info to fatal.log err: write %s: %s\n",
             path.c_str(), std::strerror(errno));
      break;
    }
    off += static_cast<size_t>(n);
  }
}

void OnSignal(int sig) {
  unsigned char b = static_cast<unsigned char>(sig);
  ssize_t n = ::write(signal_pipe_write, &b, 1);
  (void)n;
}

void Catch(std::initializer_list<int> sigs) {
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int sig : sigs) ::sigaction(sig, &sa, nullptr);
}

// Takes over SIGHUP from the first step of main, so that a reload asked for
// during start-up neither kills the agent nor is lost: the pipe holds it
// until stop() reads it. The stop signals are taken over by stop(). Returns
// the read end.
int CatchSignals() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    STDLOGF("[main] signal pipe failed: %s", std::strerror(errno));
    ::signal(SIGHUP, SIG_IGN);
    return -1;
  }
  signal_pipe_write = fds[1];
  Catch({SIGHUP});
  return fds[0];
}

// Reloads the configuration on SIGHUP; a reload that fails keeps everything
// as it was and leaves one line on the standard-error log.
void ReloadOnHangup() {
  absl::Status st = config::Reload();
  if (!st.ok()) {
    STDLOGF("[main] reload on SIGHUP refused, running configuration kept: %s",
            std::string(st.message()).c_str());
    return;
  }
  INFO("[main] reload config on SIGHUP,set the loglevel to", config::Config()->Log.Loglevel);
}

// Waits on the signal pipe for SIGINT, SIGTERM or SIGQUIT, reloading on each
// SIGHUP (several queued together reload once), then logs the stop signal.
bool stop(int signal_pipe_read) {
  if (signal_pipe_read < 0) return false;
  Catch({SIGINT, SIGTERM, SIGQUIT});
  struct pollfd pfd {
    signal_pipe_read, POLLIN, 0
  };
  for (;;) {
    if (::poll(&pfd, 1, -1) < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    unsigned char buf[64];
    ssize_t n = ::read(signal_pipe_read, buf, sizeof(buf));
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    int stop_sig = 0;
    bool hangup = false;
    for (ssize_t k = 0; k < n; ++k) {
      if (buf[k] == SIGHUP) {
        hangup = true;
      } else if (stop_sig == 0) {
        stop_sig = buf[k];
      }
    }
    if (stop_sig != 0) {
      const char* name = SignalName(stop_sig);
      STDLOGF("[main] stop begin.Signal: %s", name);
      INFOF("[main] stop agent.Signal: %s\n", name);
      return true;
    }
    if (hangup) ReloadOnHangup();
  }
}

// What the agent holds in memory goes to the resend buffer before it ends:
// the collector groups finish their cycle, calls in flight get a grace of
// kStopGrace and are cancelled after it, the replay loops end, the queue
// and every batch are written (what the disk refuses goes to the service
// within the grace). A few seconds at most, also while a resend directory
// does not answer: a call on it is not waited for beyond its budget, and
// what could not be written is counted and logged.
void Shutdown() {
  // The listeners close first, so that a restarted agent can bind its ports
  // even while a thread of this one is stuck in the kernel.
  http::StopHttp();
  // No command outlives the agent, and a group waiting on one returns.
  const size_t killed = plugins::KillRunningCommands();
  if (killed > 0) INFOF("[main] %zu commands still running were killed", killed);
  const bool groups_done = cron::StopCollect(std::chrono::milliseconds(1500));
  if (!groups_done) WARN("[main] a collector group was still in its cycle at the stop");
  // A call the service has taken is answered rather than cut short and
  // sent again after the restart.
  constexpr absl::Duration kStopGrace = absl::Seconds(2);
  const absl::Time grace_end = absl::Now() + kStopGrace;
  rpc::CancelTransferCallsAfter(kStopGrace);
  cache::GResendBuffer().RequestStop();
  if (cache::ReceiveData* rd = cache::ReceiveDataCache()) {
    int64_t n = rd->Drain(absl::Seconds(3), kStopGrace);
    INFOF("[main] %lld values held in memory written to the resend buffer",
          static_cast<long long>(n));
  }
  // A replay call in flight ends with the grace.
  cache::GResendBuffer().Stop(
      std::max(absl::Seconds(1), grace_end - absl::Now() + absl::Milliseconds(500)));
}

[[noreturn]] void Exit(int status) {
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace
}  // namespace agent

int main(int argc, char** argv) {
  using namespace agent;

  // Signals first: a SIGHUP during start-up waits for its end.
  const int signal_pipe_read = CatchSignals();
  // A closed standard output or peer must not end the agent.
  ::signal(SIGPIPE, SIG_IGN);
  // Some two dozen threads allocate a little each; uncapped, glibc gives most of
  // them an arena of their own (up to eight per core), each keeping its own
  // freed pages. Two arenas hold the agent's heap with little contention.
  ::mallopt(M_ARENA_MAX, 2);
  // Before the first thread: every thread and command of the agent inherits it.
  const absl::Status batch = common::UseBatchScheduling();
  // The packaged abseil checks lock order and aborts on a cycle it merely
  // observes; the agent must not end on that, and the check costs every lock.
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);

  // 1-3. Command line. The standard-error log carries date, time and source
  // location; the address pattern is compiled on first use.
  std::string program = argc > 0 ? argv[0] : "agent";
  flags::FlagSet flag_set(program);
  std::string cfg_path, post_data, group_text;
  bool show_version = false, upload = false, show_resend = false;
  bool check_config = false, test_groups = false, ask_status = false, status_json = false;
  flag_set.String("c", &cfg_path, config::DefaultConfigPath(program),
                  "configuration file, json format");
  flag_set.Bool("v", &show_version, false, "show version");
  flag_set.Bool("u", &upload, false, "upload data");
  flag_set.String("d", &post_data, "", "post data");
  flag_set.Bool("resend", &show_resend, false,
                "print the resend buffer of the configured directories as JSON and exit");
  flag_set.Bool("t", &check_config, false,
                "check the configuration file as start-up and a reload do, and exit");
  flag_set.Bool("test", &test_groups, false,
                "run every collector group once (about 1 s for the rates' second samples, "
                "then the collectors) and print the values, sending nothing, and exit");
  flag_set.String("group", &group_text, "", "with -test: only collector group N (1 to 15)");
  flag_set.Bool("status", &ask_status, false,
                "ask the agent running on the configured port how it is, and exit: 0 healthy, "
                "1 degraded, 3 no agent answers");
  flag_set.Bool("json", &status_json, false, "with -status: print the status document as JSON");
  absl::Status parsed =
      flag_set.Parse(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
  if (flags::IsHelp(parsed)) {
    std::fputs(flag_set.Usage().c_str(), stderr);
    return 0;
  }
  if (!parsed.ok()) {
    std::fprintf(stderr, "%s\n%s", std::string(parsed.message()).c_str(), flag_set.Usage().c_str());
    return 2;
  }

  // 4. Version: nothing else is read.
  if (show_version) {
    std::printf("%s\n", kVersion);
    return 0;
  }

  // The one-shot commands: nothing starts.
  if (check_config) return http::CheckConfigCommand(cfg_path);
  if (test_groups) {
    absl::StatusOr<int> group = http::ParseGroupFlag(group_text);
    if (!group.ok()) {
      std::fprintf(stderr, "%s\n%s", std::string(group.status().message()).c_str(),
                   flag_set.Usage().c_str());
      return 2;
    }
    return http::TestGroupsCommand(cfg_path, *group);
  }
  if (ask_status) return http::StatusCommand(cfg_path, status_json);

  // The resend buffer of a stopped agent: the files are read, nothing starts.
  if (show_resend) {
    absl::StatusOr<config::GlobalConfig> read = config::ReadConfigFile(cfg_path);
    if (!read.ok()) {
      std::fprintf(stderr, "%s\n", std::string(read.status().message()).c_str());
      return 1;
    }
    std::printf("%s\n", cache::OfflineResendDocument(*read).c_str());
    std::fflush(stdout);
    return 0;
  }

  // 5. Upload mode ends the process.
  if (upload) {
    if (!config::LoadConfig(cfg_path, false).ok()) Exit(1);
    const int status = http::RunUpload(post_data);
    std::fflush(nullptr);
    return status;
  }

  // The service manager's interface, read once and kept from the commands
  // the agent starts: without NOTIFY_SOCKET nothing is notified.
  const char* notify_socket = std::getenv("NOTIFY_SOCKET");
  common::InstallSdNotifier(notify_socket != nullptr ? notify_socket : "");
  const std::chrono::microseconds watchdog_period =
      common::WatchdogPeriod(std::getenv("WATCHDOG_USEC"), std::getenv("WATCHDOG_PID"), ::getpid());
  for (const char* name : {"NOTIFY_SOCKET", "WATCHDOG_USEC", "WATCHDOG_PID"}) ::unsetenv(name);

  // The exposition gauges exist from the start, before any collector runs.
  prom::RegisterGauges();

  // 6-7. Configuration and the agent's log.
  if (!config::LoadConfig(cfg_path, true).ok()) Exit(1);
  auto cfg = config::Config();
  absl::Status logger = log::InitLogger(cfg->Log.Logdir, cfg->Log.Logprefix, cfg->Log.Logsuffix,
                                        cfg->Log.Logsize, cfg->Log.Loglevel);
  if (!logger.ok()) {
    std::printf("%s\n", std::string(logger.message()).c_str());
    Exit(255);
  }

  if (!batch.ok()) {
    WARNF("[main] the agent's threads keep the normal scheduling policy: %s",
          std::string(batch.message()).c_str());
  }

  // The transfer service refuses agent traffic without the token.
  if (cfg->Transfer.Token.empty()) {
    STDLOGF(
        "[WARN][main] transfer.token is empty: the transfer service rejects the agent's values");
    WARN("[main] transfer.token is empty: the transfer service rejects the agent's values");
  }

  // 8. Name service.
  ns::InitNameService();

  // 9. Own address, when the configured one is not usable.
  if (!config::HasAddrPattern(config::Config()->Ip)) {
    STDLOGF("[INFO][main][main] ip is not configured,resolve it");
    if (!config::InitLocalIp(true).ok()) Exit(1);
    // Lives as long as the process.
    auto* reresolver =
        new config::IpReresolver(std::chrono::seconds(600), config::DefaultLocalIpOptions());
    reresolver->Start();
  }

  // 10. Connection pools and their pruning tasks; gRPC's timers checked on
  // the shared timer's beat rather than by threads of the library's own.
  rpc::CheckGrpcTimersOn(&SharedTimer());
  rpc::InitGrpcCaches();

  // 11. Receive queue, its consumer and the packaging timer.
  cfg = config::Config();
  cache::InitReceiveData(cfg->Package.Queuelen, cfg->Package.Frequency);

  // 12-13. Collector table and history samplers.
  cron::BuildMappers();
  cron::InitDataHistory();

  // 14. Resend replay loops.
  cache::StartFillPointTimmer(cfg->Resender.Datadir, false);
  if (!cfg->Transfer.Gray.empty()) cache::StartFillPointTimmer(cfg->Resender.Datadirgray, true);

  // 15. Service jobs and the HTTP servers.
  cron::ReportVersion();
  cron::UpdateHeartbeatAlive();
  cron::CleanLog();
  cron::StartSyncJob();
  if (absl::Status st = http::StartHttp(); !st.ok()) {
    STDLOGF("[ERROR][http][StartHttp] %s", std::string(st.message()).c_str());
    Exit(1);
  }

  // 16-17. Control group (waits 2 s).
  cgroup::SetCGroupSwitch();
  cgroup::StartCGroup();

  // 18. Collector groups (waits 1 s).
  cron::Collect();

  // 19. Started.
  std::printf("[main] start agent success\n");
  std::fflush(stdout);
  INFO("[main] start agent success");
  catchFatalInfo(config::Config()->Log.Logdir);
  if (common::SdNotifyEnabled()) {
    auto status_line = [] { return http::StatusHeadline(http::StatusDocument()); };
    (void)common::SdNotify("READY=1\nSTATUS=" + status_line());
    cron::StartWatchdog(watchdog_period, status_line);
  }

  // 20-21. Wait for the signal; the other tasks are left to the system.
  if (stop(signal_pipe_read)) {
    (void)common::SdNotify("STOPPING=1");
    Shutdown();
    log::Flush();
    STDLOGF("[main] stopping agent ok");
    Exit(0);
  }
  return 0;
}
