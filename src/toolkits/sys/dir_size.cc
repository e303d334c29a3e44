#include "toolkits/sys/dir_size.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <set>
#include <utility>

namespace agent::sys {
namespace {

using Seen = std::set<std::pair<dev_t, ino_t>>;

// The size `st` adds, once per inode for files with several links.
uint64_t Apparent(const struct stat& st, Seen* seen) {
  if (!S_ISDIR(st.st_mode) && st.st_nlink > 1 && !seen->insert({st.st_dev, st.st_ino}).second) {
    return 0;
  }
  return st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// The total of the folder open as `fd` (owned) with status `st`; appends
// the totals of its subfolders and then its own to `out`.
uint64_t Walk(int fd, const struct stat& st, Seen* seen, std::vector<uint64_t>* out) {
  uint64_t total = Apparent(st, seen);
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    ::close(fd);
    out->push_back(total);
    return total;
  }
  for (;;) {
    dirent* e = ::readdir(d);
    if (e == nullptr) break;
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    struct stat est;
    if (::fstatat(::dirfd(d), e->d_name, &est, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISDIR(est.st_mode)) {
      total += Apparent(est, seen);
      continue;
    }
    int sub = ::openat(::dirfd(d), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub < 0) {
      // Listed by du with its own size only.
      const uint64_t own = Apparent(est, seen);
      out->push_back(own);
      total += own;
      continue;
    }
    total += Walk(sub, est, seen, out);
  }
  ::closedir(d);
  out->push_back(total);
  return total;
}

}  // namespace

std::vector<uint64_t> DirectoryTotals(const std::string& dir) {
  std::vector<uint64_t> out;
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0) return out;
  Seen seen;
  if (!S_ISDIR(st.st_mode)) {
    out.push_back(Apparent(st, &seen));
    return out;
  }
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    out.push_back(Apparent(st, &seen));
    return out;
  }
  Walk(fd, st, &seen, &out);
  return out;
}

}  // namespace agent::sys
