// Entry point: parses the command line, then wires the modules together in
// their start-up order and waits for a termination signal.
#include <string>

#include "cache/receive_data.h"
#include "cache/resend.h"
#include "cgroup/cgroup.h"
#include "config/config.h"
#include "cron/history.h"
#include "cron/scheduler.h"
#include "cron/service_jobs.h"
#include "http/http_server.h"
#include "ns/name_service.h"
#include "rpc/grpc_cache.h"
#include "zorvik/log/logger.h"

int main(int argc, char** argv) {
  (void)argc;
  (void)argv;
  // Start-up order. Command-line parsing, address checks, the fatal-error
  // file and the signal wait are filled in with the foundation work.
  using namespace agent;
  config::LoadConfig("etc/cfg.json", true);
  auto cfg = config::Config();
  log::InitLogger(cfg->Log.Logdir, cfg->Log.Logprefix, cfg->Log.Logsuffix, cfg->Log.Logsize,
                  cfg->Log.Loglevel);
  ns::InitNameService();
  rpc::InitGrpcCaches();
  cache::InitReceiveData(cfg->Package.Queuelen, cfg->Package.Frequency);
  cron::BuildMappers();
  cron::InitDataHistory();
  cache::StartFillPointTimmer(cfg->Resender.Datadir, false);
  if (!cfg->Transfer.Gray.empty()) cache::StartFillPointTimmer(cfg->Resender.Datadirgray, true);
  cron::ReportVersion();
  cron::UpdateHeartbeatAlive();
  cron::CleanLog();
  http::StartHttp();
  cgroup::SetCGroupSwitch();
  cgroup::StartCGroup();
  cron::Collect();
  return 0;
}
