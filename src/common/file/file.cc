/*
 * Reads files whole, tidies paths as plain text and splits text into lines. The readers share
 * ReadToEnd, which either streams or reads at explicit offsets; RereadFile uses the second way to
 * read a kept descriptor from its start again. DirName and AbsPath both finish in CleanPath, which
 * never looks at the disk, so symbolic links are not resolved.
 */
#include "common/file/file.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "absl/status/status.h"
#include "common/posix.h"

namespace agent::file {

namespace {

// Reads `fd` from `offset` to its end: read() when offset is negative, else
// pread() from there.
absl::StatusOr<std::string> ReadToEnd(int fd, const std::string& path, off_t offset) {
  std::string out;
  char buf[16384];
  // Reads until a read returns 0 instead of asking for the size, because proc files commonly
  // report a size of 0.
  for (;;) {
    ssize_t n = offset < 0 ? ::read(fd, buf, sizeof(buf)) : ::pread(fd, buf, sizeof(buf), offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return common::PosixError("read", path, errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (offset >= 0) offset += n;
  }
  return out;
}

}  // namespace

absl::StatusOr<std::string> ToString(const std::string& path) {
  common::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return common::PosixError("open", path, errno);
  return ReadToEnd(fd.get(), path, -1);
}

absl::StatusOr<std::string> RereadFile::Read(const std::string& path) {
  // Held during the read as well, so concurrent callers take turns and none can close the
  // descriptor another is using.
  absl::MutexLock lock(&mu_);
  if (path != path_) {
    kept_.Reset();
    path_ = path;
  }
  if (kept_.valid()) {
    auto text = ReadToEnd(kept_.get(), path, 0);
    if (text.ok()) return text;
    kept_.Reset();  // opened again below
  }
  common::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return common::PosixError("open", path, errno);
  struct statfs fs;
  // A failed fstatfs counts as "not proc": the file is read once and its descriptor is closed on
  // return.
  if (::fstatfs(fd.get(), &fs) != 0 || fs.f_type != PROC_SUPER_MAGIC) {
    return ReadToEnd(fd.get(), path, -1);
  }
  // pread does not move the descriptor's own position, so the streaming fallback below still
  // begins at the start.
  auto text = ReadToEnd(fd.get(), path, 0);
  // A proc file that cannot be read at an offset is read as a stream.
  if (!text.ok()) return ReadToEnd(fd.get(), path, -1);
  // Kept only after a read at an offset has worked, so the next call can rely on that way of
  // reading.
  kept_ = std::move(fd);
  return text;
}

absl::StatusOr<std::string> ToTrimString(const std::string& path) {
  auto text = ToString(path);
  if (!text.ok()) return text.status();
  const char* ws = " \t\n\r\v\f";
  size_t b = text->find_first_not_of(ws);
  // Text of white space alone ends here; substr would throw if given npos as its start.
  if (b == std::string::npos) return std::string();
  size_t e = text->find_last_not_of(ws);
  return text->substr(b, e - b + 1);
}

bool IsExist(const std::string& path) {
  struct stat st;
  // stat follows symbolic links, so a link whose target is missing gives false.
  return ::stat(path.c_str(), &st) == 0;
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path[0] == '/';
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view elem = path.substr(start, slash - start);
    start = slash + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // "a/../../b" becomes "../b": the first ".." removes "a" and the second has nothing to
      // remove and is kept. In "/a/../../b" the second is dropped at the root, giving "/b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += '/';
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

std::string DirName(std::string_view path) {
  size_t slash = path.rfind('/');
  // The slash is kept so that "/x" gives "/"; without it the empty rest would give ".".
  return CleanPath(slash == std::string_view::npos ? std::string_view()
                                                   : path.substr(0, slash + 1));
}

absl::StatusOr<std::string> AbsPath(std::string_view path) {
  if (!path.empty() && path[0] == '/') return CleanPath(path);
  char buf[4096];
  // A working directory that does not fit the buffer makes getcwd fail, which is returned as an
  // error.
  if (::getcwd(buf, sizeof(buf)) == nullptr) {
    return common::PosixError("getwd", "", errno);
  }
  return CleanPath(std::string(buf) + "/" + std::string(path));
}

std::optional<std::string_view> LineReader::ReadLine() {
  // Text that ends in a line feed yields no extra empty line: "a\n" gives just "a", while "\n"
  // gives one empty line.
  if (rest_.empty()) return std::nullopt;
  size_t nl = rest_.find('\n');
  std::string_view line;
  if (nl == std::string_view::npos) {
    line = rest_;
    rest_ = {};
  } else {
    line = rest_.substr(0, nl);
    rest_.remove_prefix(nl + 1);
  }
  // This also applies to a last line without a line feed. The view points into the caller's text,
  // which must outlive it.
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

}  // namespace agent::file
