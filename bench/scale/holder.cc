// The load of bench/scale/run: `procs` sleeping processes of `threads`
// threads each and `sockets` established TCP sockets on the loopback
// (connected pairs, at most kPairsPerChild held by each of the first
// children, under the descriptor limit). Prints "ready" once all exist and
// sleeps until killed; the children end with it (they are killed when their
// parent dies).
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace {

constexpr int kPairsPerChild = 1000;

void* Sleep(void*) {
  for (;;) ::pause();
}

int Listener();

// `pairs` connected loopback pairs, kept open.
void Pairs(int pairs) {
  if (pairs <= 0) return;
  const int l = Listener();
  sockaddr_in addr{};
  socklen_t len = sizeof(addr);
  ::getsockname(l, reinterpret_cast<sockaddr*>(&addr), &len);
  for (int i = 0; i < pairs; ++i) {
    int c = ::socket(AF_INET, SOCK_STREAM, 0);
    if (c < 0 || ::connect(c, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::accept(l, nullptr, nullptr) < 0) {
      std::perror("connect");
      std::exit(1);
    }
  }
  ::close(l);
}

// Sleeps with its threads after making its pairs; writes a byte to `ready`.
[[noreturn]] void Child(int threads, int pairs, int ready) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  Pairs(pairs);
  char b = 1;
  if (::write(ready, &b, 1) != 1) std::exit(1);
  ::close(ready);
  for (int i = 1; i < threads; ++i) {
    pthread_t t;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 64 * 1024);
    pthread_create(&t, &attr, Sleep, nullptr);
  }
  for (;;) ::pause();
}

int Listener() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || ::listen(fd, 1024) != 0) {
    std::perror("listen");
    std::exit(1);
  }
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s procs threads sockets\n", argv[0]);
    return 2;
  }
  const int procs = std::atoi(argv[1]), threads = std::atoi(argv[2]), sockets = std::atoi(argv[3]);
  int ready[2];
  if (::pipe(ready) != 0) return 1;
  int pairs = sockets / 2;
  if (pairs > procs * kPairsPerChild) {
    std::fprintf(stderr, "more sockets than the children can hold\n");
    return 2;
  }
  for (int i = 0; i < procs; ++i) {
    const int mine = pairs < kPairsPerChild ? pairs : kPairsPerChild;
    pairs -= mine;
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(ready[0]);
      Child(threads, mine, ready[1]);
    }
    if (pid < 0) {
      std::perror("fork");
      return 1;
    }
  }
  ::close(ready[1]);
  for (int i = 0; i < procs; ++i) {
    char b;
    if (::read(ready[0], &b, 1) != 1) {
      std::fprintf(stderr, "a child ended before it was ready\n");
      return 1;
    }
  }
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) ::pause();
}
