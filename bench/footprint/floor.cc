// The floor the agent's footprint is compared with: a process doing only
// the reads the agent must do every second (the CPU and disk samplers read
// /proc/stat and /proc/diskstats) and nothing else.
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

namespace {

char buf[1 << 16];

void ReadWhole(const char* path) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  while (::read(fd, buf, sizeof(buf)) > 0) {
  }
  ::close(fd);
}

}  // namespace

int main() {
  timespec next;
  ::clock_gettime(CLOCK_MONOTONIC, &next);
  for (;;) {
    ReadWhole("/proc/stat");
    ReadWhole("/proc/diskstats");
    next.tv_sec += 1;
    ::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
  }
}
