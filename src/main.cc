// Entry point: parses the command line, then wires the modules together in
// their start-up order and waits for a termination signal.
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "absl/synchronization/mutex.h"
#include "cache/receive_data.h"
#include "cache/resend.h"
#include "cgroup/cgroup.h"
#include "common/flags.h"
#include "common/go_time.h"
#include "common/version.h"
#include "config/config.h"
#include "config/local_ip.h"
#include "cron/history.h"
#include "cron/scheduler.h"
#include "cron/service_jobs.h"
#include "cron/sync_job.h"
#include "funcs/gauges.h"
#include "http/http_server.h"
#include "ns/name_service.h"
#include "rpc/grpc_cache.h"
#include "rpc/transfer.h"
#include "upload_mode.h"
#include "zorvik/log/logger.h"

namespace agent {
namespace {

// Write end of the pipe the signal handler reports to.
int signal_pipe_write = -1;

void OnStopSignal(int sig) {
  unsigned char b = static_cast<unsigned char>(sig);
  ssize_t n = ::write(signal_pipe_write, &b, 1);
  (void)n;
}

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
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0660);
  if (fd < 0) {
    std::string err = "open " + path + ": " + std::strerror(errno);
    INFOF("[main] open fatal path err: %s \n", err.c_str());
    std::printf("[main] open fatal path err: %s \n", err.c_str());
    std::fflush(stdout);
    return;
  }
  std::string line = "agent start time: " + timefmt::NowLongTime() + "\n";
  size_t off = 0;
  while (off < line.size()) {
    ssize_t n = ::write(fd, line.data() + off, line.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ERRORF("[main][catchFatalInfo]  write time info to fatal.log err: write %s: %s\n",
             path.c_str(), std::strerror(errno));
      break;
    }
    off += static_cast<size_t>(n);
  }
  ::close(fd);
}

// Loads the configuration file again on SIGHUP. A file that cannot be loaded
// is refused and the running configuration kept; a good one replaces it, and
// the logger is created again when its settings changed.
void ReloadOnHangup() {
  auto before = config::Config();
  absl::Status st = config::TryLoadConfig(config::ConfigFile(), true);
  if (!st.ok()) {
    STDLOGF("[main] reload on SIGHUP refused, running configuration kept: %s",
            std::string(st.message()).c_str());
    ERRORF("[main] reload on SIGHUP refused, running configuration kept: %s",
           std::string(st.message()).c_str());
    return;
  }
  auto cfg = config::Config();
  INFO("[main] reload config on SIGHUP,set the loglevel to", cfg->Log.Loglevel);
  const auto& a = before->Log;
  const auto& b = cfg->Log;
  if (a.Logdir != b.Logdir || a.Logprefix != b.Logprefix || a.Logsuffix != b.Logsuffix ||
      a.Logsize != b.Logsize || a.Loglevel != b.Loglevel) {
    log::InitLogger(b.Logdir, b.Logprefix, b.Logsuffix, b.Logsize, b.Loglevel);
  }
}

// Takes over SIGINT, SIGTERM, SIGQUIT and SIGHUP, reloads on SIGHUP and
// waits for the first of the others, then logs it. Later signals are caught
// and ignored.
bool stop() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    STDLOGF("[main] stop: pipe failed: %s", std::strerror(errno));
    return false;
  }
  signal_pipe_write = fds[1];
  ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
  struct sigaction sa {};
  sa.sa_handler = OnStopSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int sig : {SIGINT, SIGTERM, SIGQUIT, SIGHUP}) ::sigaction(sig, &sa, nullptr);

  unsigned char sig = 0;
  for (;;) {
    ssize_t n = ::read(fds[0], &sig, 1);
    if (n != 1) {
      if (n < 0 && errno == EINTR) continue;
      return false;
    }
    if (sig != SIGHUP) break;
    ReloadOnHangup();
  }
  const char* name = SignalName(sig);
  STDLOGF("[main] stop begin.Signal: %s", name);
  INFOF("[main] stop agent.Signal: %s\n", name);
  return true;
}

// What the agent holds in memory goes to the resend buffer before it ends:
// the collector groups finish their cycle, calls in flight are cancelled
// (no network waits), the queue and every batch are written, the replay
// loops end. A few seconds at most.
void Shutdown() {
  const bool groups_done = cron::StopCollect(std::chrono::milliseconds(1500));
  if (!groups_done) WARN("[main] a collector group was still in its cycle at the stop");
  rpc::CancelTransferCalls();
  cache::GResendBuffer().Stop();
  if (cache::ReceiveData* rd = cache::ReceiveDataCache()) {
    int64_t n = rd->Drain(absl::Seconds(2));
    INFOF("[main] %lld values held in memory written to the resend buffer",
          static_cast<long long>(n));
  }
}

[[noreturn]] void Exit(int status) {
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace
}  // namespace agent

int main(int argc, char** argv) {
  using namespace agent;

  // A closed standard output or peer must not end the agent.
  ::signal(SIGPIPE, SIG_IGN);
  // Some sixty threads allocate a little each; uncapped, glibc gives most of
  // them an arena of their own (up to eight per core), each keeping its own
  // freed pages. Two arenas hold the agent's heap with little contention.
  ::mallopt(M_ARENA_MAX, 2);
  // The packaged abseil checks lock order and aborts on a cycle it merely
  // observes; the agent must not end on that, and the check costs every lock.
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);

  // 1-3. Command line. The standard-error log carries date, time and source
  // location; the address pattern is compiled on first use.
  std::string program = argc > 0 ? argv[0] : "agent";
  flags::FlagSet flag_set(program);
  std::string cfg_path, post_data;
  bool show_version = false, upload = false;
  flag_set.String("c", &cfg_path, config::DefaultConfigPath(program),
                  "configuration file, json format");
  flag_set.Bool("v", &show_version, false, "show version");
  flag_set.Bool("u", &upload, false, "upload data");
  flag_set.String("d", &post_data, "", "post data");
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

  // 5. Upload mode ends the process.
  if (upload) {
    config::LoadConfig(cfg_path, false);
    const int status = RunUpload(post_data);
    std::fflush(nullptr);
    return status;
  }

  // The exposition gauges exist from the start, before any collector runs.
  funcs::RegisterGauges();

  // 6-7. Configuration and the agent's log.
  config::LoadConfig(cfg_path, true);
  auto cfg = config::Config();
  log::InitLogger(cfg->Log.Logdir, cfg->Log.Logprefix, cfg->Log.Logsuffix, cfg->Log.Logsize,
                  cfg->Log.Loglevel);

  // The transfer service refuses agent traffic without the token.
  if (cfg->Transfer.Token.empty()) {
    STDLOGF("[WARN][main] transfer.token is empty: the transfer service rejects the agent's values");
    WARN("[main] transfer.token is empty: the transfer service rejects the agent's values");
  }

  // 8. Name service.
  ns::InitNameService();

  // 9. Own address, when the configured one is not usable.
  if (!config::HasAddrPattern(config::Config()->Ip)) {
    STDLOGF("[INFO][main][main] ip is not configured,resolve it");
    config::InitLocalIp(true);
    config::StartIpReresolution(std::chrono::seconds(600));
  }

  // 10. Connection pools and their pruning tasks.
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
  http::StartHttp();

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

  // 20-21. Wait for the signal; the other tasks are left to the system.
  if (stop()) {
    Shutdown();
    log::Flush();
    STDLOGF("[main] stopping agent ok");
    Exit(0);
  }
  return 0;
}
