// The floor the agent's footprint is compared with: a process doing only
// what the agent must do whatever its design, and nothing else:
//   - every second, the kernel reads of the CPU and disk samplers
//     (/proc/stat, /proc/diskstats) and a scan of the resend directory;
//   - a ZooKeeper session with the agent's 3 s timeout, through the same
//     client library (its pings keep the session alive), with the agent's
//     once-a-minute resolution of the server list;
//   - once a minute (every interval of the footprint run), the reads the
//     process figures need of every process: its stat, status and command
//     line.
//
//   footprint_floor <resend directory> <zookeeper host:port[,...]>
#include <dirent.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>
#include <zookeeper/zookeeper.h>

#include <cstdint>
#include <cstdio>
#include <initializer_list>

namespace {

char buf[1 << 16];

void ReadWhole(const char* path) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  while (::read(fd, buf, sizeof(buf)) > 0) {
  }
  ::close(fd);
}

// Lists the directory as the replay loop does; the names are not kept.
int ScanDir(const char* dir) {
  DIR* d = ::opendir(dir);
  if (d == nullptr) return 0;
  int n = 0;
  while (::readdir(d) != nullptr) ++n;
  ::closedir(d);
  return n;
}

// Reads the stat, status and command line of every process once.
void ReadProcesses() {
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return;
  char path[64];
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
    for (const char* file : {"stat", "status", "cmdline"}) {
      std::snprintf(path, sizeof(path), "/proc/%s/%s", e->d_name, file);
      ReadWhole(path);
    }
  }
  ::closedir(d);
}

void SessionWatcher(zhandle_t*, int, int, const char*, void*) {}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <resend directory> <zookeeper hosts>\n", argv[0]);
    return 2;
  }
  zoo_set_debug_level(ZOO_LOG_LEVEL_ERROR);
  zhandle_t* zh = zookeeper_init(argv[2], SessionWatcher, 3000, nullptr, nullptr, 0);
  if (zh == nullptr) {
    std::perror("zookeeper_init");
    return 1;
  }
  zoo_set_servers_resolution_delay(zh, 60 * 1000);

  timespec next;
  ::clock_gettime(CLOCK_MONOTONIC, &next);
  for (int64_t second = 0;; ++second) {
    if (second % 60 == 0) ReadProcesses();
    ReadWhole("/proc/stat");
    ReadWhole("/proc/diskstats");
    ScanDir(argv[1]);
    next.tv_sec += 1;
    ::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
  }
}
