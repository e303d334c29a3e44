// The agent's own CPU control group and the recorded kernel release.
// Everything here runs once on the start-up thread; ReleaseVersion may be
// read from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <ostream>
#include <string>

#include "absl/status/status.h"

namespace agent::cgroup {

// Records the kernel release string (uname's release field). The one record
// is sys::KernelRelease(), which the disk reader may have filled earlier.
void SetCGroupSwitch();
// Waits 2 s, then puts the agent into its CPU control group.
void StartCGroup();

// The release recorded by SetCGroupSwitch (sys::KernelRelease()); empty
// after a uname failure.
std::string ReleaseVersion();

// The share written to the version 1 group and the version 2 weight the
// kernel derives from it: 1 + ((shares - 2) * 9999) / 262142.
inline constexpr int kCpuShares = 110;
inline constexpr int kCpuWeight = 1 + ((kCpuShares - 2) * 9999) / 262142;

// What StartCGroup touches, injectable so tests run on a temporary tree.
struct CGroupEnv {
  std::string mounts_path;  // the mount table, normally <proc>/self/mounts
  std::function<void(std::chrono::milliseconds)> sleep;
  int pid = 0;
  std::ostream* out = nullptr;  // standard output
};

// The environment of the running agent.
CGroupEnv DefaultEnv();

// StartCGroup against `env`.
void StartCGroupWith(const CGroupEnv& env);

// Fills CGroupDirArmCpu and CGroupDirArmCpuShare from the first version 1
// cgroup mount of the mount table; "cgroup arm is not mount" when there is
// none.
absl::Status findCGroupsMountPoint(const std::string& mounts_path);

// The group directory and its share file as found last.
std::string CGroupDirArmCpu();
std::string CGroupDirArmCpuShare();

// Writes `pid` into the group's "tasks" file; logs a failure.
void AddTaskArm(const std::string& pid, std::ostream& out);

}  // namespace agent::cgroup
