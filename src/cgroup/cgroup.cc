#include "cgroup/cgroup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "common/file/file.h"
#include "toolkits/sys/paths.h"
#include "zorvik/log/logger.h"

namespace agent::cgroup {
namespace {

// Process-wide values of this module, written during start-up.
struct State {
  std::mutex mu;
  std::string release;
  std::string dir_arm_cpu;
  std::string dir_arm_cpu_share;
};

State& S() {
  static auto* s = new State;
  return *s;
}

constexpr std::string_view kNotMounted = "cgroup arm is not mount";
constexpr std::string_view kGroupName = "telvar3_agent";

// Writes `content` whole, creating the file with `mode` when missing.
absl::Status WriteWhole(const std::string& path, std::string_view content, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) {
    int err = errno;
    return absl::UnavailableError("open " + path + ": " + std::strerror(err));
  }
  ssize_t n = ::write(fd, content.data(), content.size());
  int err = errno;
  ::close(fd);
  if (n < 0) return absl::UnavailableError("write " + path + ": " + std::strerror(err));
  if (static_cast<size_t>(n) != content.size()) {
    return absl::UnavailableError("write " + path + ": short write");
  }
  return absl::OkStatus();
}

std::vector<std::string_view> SplitBlank(std::string_view line) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t sp = line.find(' ', start);
    if (sp == std::string_view::npos) {
      out.push_back(line.substr(start));
      return out;
    }
    out.push_back(line.substr(start, sp - start));
    start = sp + 1;
  }
}

bool HasWord(std::string_view text, std::string_view word) {
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\n' || text[i] == '\t')) ++i;
    size_t b = i;
    while (i < text.size() && text[i] != ' ' && text[i] != '\n' && text[i] != '\t') ++i;
    if (text.substr(b, i - b) == word) return true;
  }
  return false;
}

// The first mount point of the unified (version 2) hierarchy, or empty.
std::string FindUnifiedMount(std::string_view mounts) {
  file::LineReader lines(mounts);
  while (auto line = lines.ReadLine()) {
    auto f = SplitBlank(*line);
    if (f.size() >= 3 && f[2] == "cgroup2") return std::string(f[1]);
  }
  return {};
}

// On a host with only the unified hierarchy: a child group of its root with
// the CPU weight matching the version 1 share, and the agent moved into it.
// Every failure is logged and leaves the agent where it is.
void JoinUnified(const std::string& mount, int pid) {
  const std::string group = mount + "/" + std::string(kGroupName);
  auto controllers = file::ToString(mount + "/cgroup.controllers");
  if (!controllers.ok()) {
    ERROR("[cgroup][StartCGroup] read cgroup2 controllers failed,", controllers.status().message());
    return;
  }
  if (!HasWord(*controllers, "cpu")) {
    ERROR("[cgroup][StartCGroup] cgroup2 cpu controller is not delegated to", mount);
    return;
  }
  auto subtree = file::ToString(mount + "/cgroup.subtree_control");
  if (!subtree.ok()) {
    ERROR("[cgroup][StartCGroup] read cgroup2 subtree_control failed,", subtree.status().message());
    return;
  }
  if (!HasWord(*subtree, "cpu")) {
    // Refused with EBUSY when the parent group holds processes itself (the
    // "no internal processes" rule of non-root groups).
    if (auto st = WriteWhole(mount + "/cgroup.subtree_control", "+cpu", 0644); !st.ok()) {
      ERROR("[cgroup][StartCGroup] enable cgroup2 cpu controller failed,", st.message());
      return;
    }
  }
  if (::mkdir(group.c_str(), 0755) != 0 && errno != EEXIST) {
    int err = errno;
    ERROR("[cgroup][StartCGroup] create cgroup2 group failed,", "mkdir " + group + ":",
          std::strerror(err));
    return;
  }
  const std::string weight = std::to_string(kCpuWeight);
  if (auto st = WriteWhole(group + "/cpu.weight", weight, 0644); !st.ok()) {
    ERROR("[cgroup][StartCGroup] failed to set cgroup2 cpu.weight,", st.message());
    return;
  }
  if (auto st = WriteWhole(group + "/cgroup.procs", std::to_string(pid), 0644); !st.ok()) {
    ERROR("[cgroup][StartCGroup] failed to add process to cgroup2 group,", st.message());
    return;
  }
  INFOF("[cgroup][StartCGroup] joined cgroup2 group %s with cpu.weight %s (cpu.shares %d)\n",
        group.c_str(), weight.c_str(), kCpuShares);
}

}  // namespace

void SetCGroupSwitch() {
  struct utsname u;
  if (::uname(&u) != 0) {
    int err = errno;
    ERRORF("[cgroup][SetCGroupSwitch] Get uname info error: %s\n", std::strerror(err));
    return;
  }
  // The release field up to its first NUL, at most 65 bytes.
  std::string release(u.release, ::strnlen(u.release, std::min<size_t>(sizeof(u.release), 65)));
  std::lock_guard lock(S().mu);
  S().release = std::move(release);
}

std::string ReleaseVersion() {
  std::lock_guard lock(S().mu);
  return S().release;
}

std::string CGroupDirArmCpu() {
  std::lock_guard lock(S().mu);
  return S().dir_arm_cpu;
}

std::string CGroupDirArmCpuShare() {
  std::lock_guard lock(S().mu);
  return S().dir_arm_cpu_share;
}

absl::Status findCGroupsMountPoint(const std::string& mounts_path) {
  auto text = file::ToString(mounts_path);
  if (!text.ok()) {
    ERROR("[cgroup][findCGroupsMountPoint] read /proc/self/mounts failed:",
          text.status().message());
    return text.status();
  }
  file::LineReader lines(*text);
  while (auto line = lines.ReadLine()) {
    auto f = SplitBlank(*line);
    if (f.size() < 3 || f[2] != "cgroup") continue;
    std::string_view mount_point = f[1];
    size_t slash = mount_point.rfind('/');
    std::string dir(slash == std::string_view::npos ? std::string_view() :
                                                      mount_point.substr(0, slash));
    dir += "/cpu/";
    dir += kGroupName;
    std::lock_guard lock(S().mu);
    S().dir_arm_cpu = dir;
    S().dir_arm_cpu_share = dir + "/cpu.shares";
    return absl::OkStatus();
  }
  return absl::NotFoundError(std::string(kNotMounted));
}

void AddTaskArm(const std::string& pid, std::ostream& out) {
  out << "add " << pid << "\n";
  out.flush();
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
  env.sleep(std::chrono::seconds(2));
  std::ostream& out = env.out != nullptr ? *env.out : std::cout;
  if (auto st = findCGroupsMountPoint(env.mounts_path); !st.ok()) {
    if (std::string(st.message()) == kNotMounted) {
      auto mounts = file::ToString(env.mounts_path);
      std::string unified = mounts.ok() ? FindUnifiedMount(*mounts) : std::string();
      if (!unified.empty()) {
        JoinUnified(unified, env.pid);
        return;
      }
    }
    ERROR("[cgroup][StartCGroup] start cgroup failed,", st.message());
    return;
  }
  const std::string pid = std::to_string(env.pid);
  const std::string share_path = CGroupDirArmCpuShare();
  out << share_path << "\n";
  out.flush();
  if (auto st = WriteWhole(share_path, std::to_string(kCpuShares), 0755); !st.ok()) {
    ERROR("[cgroup][StartCGroup] failed to set cgroups cpu.shares,", st.message());
    return;
  }
  AddTaskArm(pid, out);
}

void StartCGroup() { StartCGroupWith(DefaultEnv()); }

}  // namespace agent::cgroup
