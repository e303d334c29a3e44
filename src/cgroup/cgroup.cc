/*
 * Puts the process into a CPU control group by writing to two files below the version 1 hierarchy.
 * StartCGroupWith waits, has findCGroupsMountPoint derive the paths from the mount table, writes
 * the CPU share and finally hands the pid to AddTaskArm. The paths pass between these steps
 * through a mutex-guarded process-wide state that stays empty until a lookup succeeds, so the
 * lookup must come first. Failures on the way are logged and not returned to the caller.
 */
#include "cgroup/cgroup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <string_view>
#include <thread>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "common/file/file.h"
#include "common/posix.h"
#include "toolkits/sys/kernel_release.h"
#include "toolkits/sys/mounts.h"
#include "toolkits/sys/paths.h"
#include "zorvik/log/logger.h"

namespace agent::cgroup {
namespace {

// Process-wide values of this module, written during start-up.
struct State {
  absl::Mutex mu;
  std::string dir_arm_cpu ABSL_GUARDED_BY(mu);
  std::string dir_arm_cpu_share ABSL_GUARDED_BY(mu);
};

State& S() {
  // Allocated once and never destroyed, so it stays usable while other static objects are torn
  // down at exit.
  static auto* s = new State;
  return *s;
}

constexpr std::string_view kNotMounted = "cgroup arm is not mount";
constexpr std::string_view kGroupName = "telvar3_agent";

// Writes `content` whole, creating the file with `mode` when missing.
absl::Status WriteWhole(const std::string& path, std::string_view content, mode_t mode) {
  // O_CREAT makes the file but not its directory; when the group directory is missing, the open
  // fails and that error is returned.
  common::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!fd.valid()) return common::PosixError("open", path, errno);
  ssize_t n = ::write(fd.get(), content.data(), content.size());
  if (n < 0) return common::PosixError("write", path, errno);
  // A control file takes each write call as a complete value, so the rest is not sent in a second
  // call; a partial write is an error.
  if (static_cast<size_t>(n) != content.size()) {
    return absl::UnavailableError("write " + path + ": short write");
  }
  return absl::OkStatus();
}

}  // namespace

// Only the effect of the call matters here, so the returned string is dropped.
void SetCGroupSwitch() { (void)sys::KernelRelease(); }

std::string ReleaseVersion() { return sys::KernelRelease(); }

std::string CGroupDirArmCpu() {
  State& s = S();
  absl::MutexLock lock(&s.mu);
  return s.dir_arm_cpu;
}

std::string CGroupDirArmCpuShare() {
  State& s = S();
  absl::MutexLock lock(&s.mu);
  return s.dir_arm_cpu_share;
}

absl::Status findCGroupsMountPoint(const std::string& mounts_path) {
  auto text = file::ToString(mounts_path);
  if (!text.ok()) {
    ERROR("[cgroup][findCGroupsMountPoint] read /proc/self/mounts failed:",
          text.status().message());
    return text.status();
  }
  for (const sys::MountLine& m : sys::ParseMounts(*text)) {
    // The unified hierarchy has the type "cgroup2", so this exact comparison passes over it.
    if (m.FsType != "cgroup") continue;
    std::string_view mount_point = m.MountPoint;
    // Version 1 controllers are usually mounted side by side, so the parent of any of them leads
    // to the cpu one. A first mount at /sys/fs/cgroup/systemd gives
    // /sys/fs/cgroup/cpu/telvar3_agent.
    size_t slash = mount_point.rfind('/');
    std::string dir(slash == std::string_view::npos ? std::string_view()
                                                    : mount_point.substr(0, slash));
    dir += "/cpu/";
    dir += kGroupName;
    State& s = S();
    absl::MutexLock lock(&s.mu);
    s.dir_arm_cpu = dir;
    s.dir_arm_cpu_share = dir + "/cpu.shares";
    return absl::OkStatus();
  }
  return absl::NotFoundError(std::string(kNotMounted));
}

void AddTaskArm(const std::string& pid, std::ostream& out) {
  out << "add " << pid << "\n";
  out.flush();
  // Needs an earlier successful findCGroupsMountPoint; before that the directory is empty and the
  // path would be "/tasks".
  if (auto st = WriteWhole(CGroupDirArmCpu() + "/tasks", pid, 0644); !st.ok()) {
    ERROR("[cgroup][AddTask] failed to add cpu tasks,", st.message());
  }
}

CGroupEnv DefaultEnv() {
  CGroupEnv env;
  env.mounts_path = sys::ProcPath("self/mounts");
  env.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  env.pid = static_cast<int>(::getpid());
  env.out = &std::cout;
  return env;
}

void StartCGroupWith(const CGroupEnv& env) {
  // `sleep` must be set, since calling an empty std::function throws.
  env.sleep(std::chrono::seconds(2));
  std::ostream& out = env.out != nullptr ? *env.out : std::cout;
  // Only the version 1 hierarchy is joined. A host with only the unified
  // hierarchy is left alone: changing its root's controllers or leaving the
  // service's own group is not the agent's business (the service unit sets
  // the CPU weight there).
  if (auto st = findCGroupsMountPoint(env.mounts_path); !st.ok()) {
    ERROR("[cgroup][StartCGroup] start cgroup failed,", st.message());
    return;
  }
  const std::string pid = std::to_string(env.pid);
  const std::string share_path = CGroupDirArmCpuShare();
  out << share_path << "\n";
  out.flush();
  // The share is written before the process joins, so a failure here leaves the process where it
  // was and not in a group with another weight.
  if (auto st = WriteWhole(share_path, std::to_string(kCpuShares), 0755); !st.ok()) {
    ERROR("[cgroup][StartCGroup] failed to set cgroups cpu.shares,", st.message());
    return;
  }
  AddTaskArm(pid, out);
}

void StartCGroup() { StartCGroupWith(DefaultEnv()); }

}  // namespace agent::cgroup
