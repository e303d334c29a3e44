// The configuration record read from cfg.json and the process-wide current
// snapshot. Readers take one snapshot per operation with Config(); writers
// replace the whole record (LoadConfig) or copy-modify-swap it with
// UpdateConfig(). All functions are safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"

namespace agent::config {

// Longest period of any loop the configuration sets: one day.
inline constexpr int64_t kMaxPeriodSeconds = 86400;

struct PluginConfig {
  std::string Dir;
  std::string Wget;
};

struct HeartbeatConfig {
  std::string Addr;
  std::string Ns;
  bool Enabled = false;
  int64_t Interval = 0;
  int64_t Timeout = 0;
  int64_t AliveInterval = 0;
  // Key "sync_interval": seconds between two fetches of the monitored
  // processes from the heartbeat service (300 when not positive).
  int64_t SyncInterval = 0;
};

struct TransferConfig {
  std::string Addr;
  std::string Ns;
  std::string Gray;
  bool Enabled = false;
  int64_t Interval = 0;
  int64_t Timeout = 0;
  // The agent's own access token towards the transfer service (key "token").
  // A secret: never logged, never shown by the configuration endpoint.
  std::string Token;
  // Key "nopause": every random retry and replay pause is 0 and the
  // persistent replay waits 1 s rungs; for test and lab set-ups only.
  bool Nopause = false;
};

struct IntervalConfig {
  int64_t Cpu = 0;
  int64_t Net = 0;
  int64_t Mem = 0;
  int64_t Load = 0;
  int64_t DiskIo = 0;
  int64_t Agent = 0;
};

struct LogConfig {
  std::string Logdir;
  std::string Logprefix;
  std::string Logsuffix;
  int64_t Logsize = 0;
  int64_t Logtotalsize = 0;
  std::string Loglevel;
  int64_t Logretention = 0;
};

struct LimitConfig {
  bool CpuDisable = false;
  bool MemoryDisable = false;
  double Cpu = 0;
  int32_t Memory = 0;
};

struct BlackWhiteList {
  std::vector<std::string> WhiteList;
  std::vector<std::string> Blacklist;
};

struct DiskStatsConfig {
  BlackWhiteList DeviceName;
};

struct FileSysConfig {
  BlackWhiteList FileSystem;
  BlackWhiteList MountDevice;
  BlackWhiteList MountPoint;
};

struct CollectorConfig {
  std::vector<std::string> IfacePrefix;
  DiskStatsConfig DiskStats;
  FileSysConfig FileSys;
  // False when the "filesys" section was absent or null.
  bool HasFileSys = false;
};

struct HttpConfig {
  bool Enabled = false;
  int64_t ListenPort = 0;
  // Key "remote_admin": the routes that change or inspect the running agent
  // ("/api/reload", "/api/resend", "/api/status", "/debug/transfer",
  // "/debug/zk" and everything under "/debug/pprof") also answer callers
  // outside 127.0.0.0/8 and ::1.
  bool RemoteAdmin = false;
};

struct PackageConfig {
  int64_t Size = 0;
  int64_t Frequency = 0;
  int64_t Queuelen = 0;
};

struct ResenderConfig {
  bool Enabled = false;
  int64_t Splittime = 0;
  int64_t Retentiontime = 0;
  std::string Datadir;
  std::string Datadirgray;
  // Key "fsync": "none" leaves stored batches to the page cache; "batch"
  // makes each stored batch durable (fdatasync) and each new file's name
  // (fsync of the directory) before the store reports success.
  std::string Fsync = "none";
};

// A kernel-log keyword of the configuration: an RE2 pattern tested against
// kernel messages and the label of its metric's tag.
struct KlogKeyword {
  std::string Name;
  std::string ShortName;
};

// Section "klog": keywords added to those of the heartbeat service, and the
// followed system log ("" means "/var/log/messages").
struct KlogConfig {
  std::vector<KlogKeyword> Keywords;
  std::string Path;
};

// One watched process of monitor.processes: {"name": ..., "type": 1 or 2}.
struct MonitorProcessConfig {
  std::string Name;
  int32_t Type = 0;
};

// Section "monitor": processes always watched, besides the list the
// heartbeat service hands out.
struct MonitorConfig {
  std::vector<MonitorProcessConfig> Processes;
};

struct GlobalConfig {
  std::string Ip;
  std::string Zk;
  PluginConfig Plugin;
  HeartbeatConfig Heartbeat;
  TransferConfig Transfer;
  IntervalConfig Interval;
  LogConfig Log;
  std::optional<LimitConfig> Limit;
  CollectorConfig Collector;
  HttpConfig Http;
  PackageConfig Package;
  ResenderConfig Resender;
  KlogConfig Klog;
  MonitorConfig Monitor;
};

// The current record. Never null after the first successful LoadConfig;
// before that an empty record.
std::shared_ptr<const GlobalConfig> Config();

// Replaces the current record whole.
void SetConfig(std::shared_ptr<const GlobalConfig> cfg);

// Copy-modify-swap of the current record under one writer mutex, so
// concurrent in-place writes are never lost and readers never see a torn
// value.
void UpdateConfig(const std::function<void(GlobalConfig&)>& edit);

// Path given to the last LoadConfig that got past the existence check.
std::string ConfigFile();

// Loads the file and makes it current. On failure writes the message to the
// standard-error log and returns it; main then ends with status 1.
absl::Status LoadConfig(const std::string& path, bool verbose);

// Sets Ip in the current record from the SSH daemon's configuration or the
// local end of a connection to a ZooKeeper server. kUnavailable, with the
// message written to the standard-error log, when no ZooKeeper server could
// be reached; Ip is then left as it was. Defined in local_ip.cc, which also
// holds its helpers.
absl::Status InitLocalIp(bool startup);

// Where the address in force came from, for the status document.
struct IpOrigin {
  // "configuration file", "sshd_config" (its ListenAddress) or
  // "zookeeper <server>" (the local end of a connection to that server).
  std::string source = "configuration file";
  int64_t since = 0;  // Unix seconds it was taken; 0: the file's, at start
};
IpOrigin CurrentIpOrigin();
void SetIpOrigin(const std::string& source);

// Reads, decodes and validates the file without changing anything; on
// failure the status message is the exact standard-error line.
absl::StatusOr<GlobalConfig> ReadConfigFile(const std::string& path);

// The steps of LoadConfig without ending the process: on failure the status
// message is the exact standard-error line. Sets ConfigFile() once the path
// exists; makes the new record current on success and, when `verbose`,
// writes the success line to the standard-error log.
absl::Status TryLoadConfig(const std::string& path, bool verbose);

// Decodes the JSON text of cfg.json into a fresh record. Keys match without
// regard to letter case, unknown keys are ignored, null leaves a field at
// zero; a value of the wrong type (a string or a fraction for an integer, an
// integer out of range, a non-bool for a switch) fails the whole text.
absl::StatusOr<GlobalConfig> ParseConfig(std::string_view text);

// The record as JSON with the keys of cfg.json in the record's order, the
// plugin section under "Plugin". transfer.token is never included.
std::string RenderConfigJson(const GlobalConfig& cfg);

// Default of -c: the directory of the directory holding the program named by
// `argv0`, made absolute, + "/etc/cfg.json"; "etc/cfg.json" when the
// absolute path cannot be formed.
std::string DefaultConfigPath(std::string_view argv0);

}  // namespace agent::config
