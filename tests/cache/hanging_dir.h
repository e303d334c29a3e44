// A directory on a real FUSE file system whose calls can be made to hang,
// as a network file system whose server stops answering: the pass-through
// file system of tests/cache/hang_fs.py (Debian's python3-fusepy) over a
// backing directory. Needs /dev/fuse and the right to mount (root); tests
// skip when FuseUnavailable() says why not. Header-only, one owner thread.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "absl/status/status.h"

extern char** environ;

namespace agent::testing {

inline constexpr char kHangFsPython[] = "/usr/bin/python3";

// Why no hanging directory can be made here; empty when one can.
inline std::string FuseUnavailable() {
  const int fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
  if (fd < 0) return "/dev/fuse cannot be opened";
  ::close(fd);
  const std::string probe = std::string(kHangFsPython) + " -c 'import fusepy' >/dev/null 2>&1";
  if (std::system(probe.c_str()) != 0) return "python3-fusepy (module fusepy) is missing";
  return "";
}

class HangingDir {
 public:
  HangingDir() = default;
  ~HangingDir() { Unmount(); }
  HangingDir(const HangingDir&) = delete;
  HangingDir& operator=(const HangingDir&) = delete;

  // Mounts the file system on `root`/mnt over `root`/backing (both made);
  // returns once it answers.
  absl::Status Mount(const std::string& root) {
    mnt_ = root + "/mnt";
    backing_ = root + "/backing";
    gate_ = root + "/gate";
    std::error_code ec;
    std::filesystem::create_directories(mnt_, ec);
    std::filesystem::create_directories(backing_, ec);
    if (ec) return absl::InternalError("cannot make " + root + ": " + ec.message());
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return absl::InternalError("pipe");
    const std::string script = std::string(AGENT_SOURCE_DIR) + "/tests/cache/hang_fs.py";
    const std::string log = root + "/hang_fs.log";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    std::string a0 = kHangFsPython, a1 = script;
    char* argv[] = {a0.data(), a1.data(), backing_.data(), mnt_.data(), gate_.data(), nullptr};
    const int err = posix_spawn(&pid_, kHangFsPython, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (err != 0) {
      ::close(out[0]);
      pid_ = -1;
      return absl::InternalError("cannot start " + script);
    }
    // "ready" once the kernel has the mount.
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (got.find("ready\n") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
      pollfd p{out[0], POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      char buf[64];
      const ssize_t n = ::read(out[0], buf, sizeof(buf));
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    ::close(out[0]);
    constexpr long kFuseMagic = 0x65735546;
    struct statfs st;
    if (got.find("ready\n") == std::string::npos || ::statfs(mnt_.c_str(), &st) != 0 ||
        st.f_type != kFuseMagic) {
      Unmount();
      std::ifstream in(log);
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      return absl::UnavailableError("the FUSE mount did not come up: " + text);
    }
    return absl::OkStatus();
  }

  // The mount point.
  const std::string& path() const { return mnt_; }
  // The directory under the mount, as the file system's own disk has it.
  const std::string& backing() const { return backing_; }

  // From now on every call that reaches the file system waits.
  void Hang() { std::ofstream(gate_) << "hang\n"; }
  // The waiting calls are answered, and later ones at once.
  void Answer() {
    std::error_code ec;
    std::filesystem::remove(gate_, ec);
  }
  // Calls waiting now.
  int Waiting() const {
    std::ifstream in(gate_ + ".waiting");
    int n = 0;
    in >> n;
    return n;
  }

  // Answers the waiting calls, ends the file system and detaches the mount.
  void Unmount() {
    Answer();
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status;
      bool reaped = false;
      for (int i = 0; i < 250 && !reaped; ++i) {
        reaped = ::waitpid(pid_, &status, WNOHANG) == pid_;
        if (!reaped) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      if (!reaped) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
      }
      pid_ = -1;
    }
    // Normally gone with the file system; left behind when it was killed.
    if (!mnt_.empty()) ::umount2(mnt_.c_str(), MNT_DETACH);
  }

 private:
  std::string mnt_, backing_, gate_;
  pid_t pid_ = -1;
};

}  // namespace agent::testing
