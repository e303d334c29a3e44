/*
 * Runs a standalone ZooKeeper server as a java process and talks to it in two ways: raw
 * four-letter commands over a socket, used to see whether it serves, and a C client session for
 * working with nodes. ZkServer passes its node calls to a ZkClient made for the current port, and
 * each ZkClient operation first asks Handle for a connected session. The C client reports session
 * events through callbacks, so Handle waits on a condition variable until the connected state
 * arrives.
 */
#include "support/zk_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#include <zookeeper/zookeeper.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "absl/strings/str_cat.h"

namespace agent::testing {
namespace {

constexpr auto kStartTimeout = std::chrono::seconds(60);
constexpr auto kConnectTimeout = std::chrono::seconds(15);

bool Ruok(int port) { return FourLetterWord(port, "ruok") == "imok"; }

std::string JavaClassPath() {
  std::string cp = "/usr/share/java/zookeeper.jar";
  // The simpleLogger property set in ZooKeeperCommand takes effect only when this jar is on the
  // class path.
  if (std::filesystem::exists("/usr/share/java/slf4j-simple.jar")) {
    cp += ":/usr/share/java/slf4j-simple.jar";
  }
  return cp;
}

// Shared by Handle, which waits, and ClientWatcher, which the client library calls from its own
// thread; mu guards state. The initial 0 is not the connected state, so a wait cannot end before
// an event.
struct ConnectWait {
  std::mutex mu;
  std::condition_variable cv;
  int state = 0;
};

void ClientWatcher(zhandle_t*, int type, int state, const char*, void* ctx) {
  if (type != ZOO_SESSION_EVENT || ctx == nullptr) return;
  auto* w = static_cast<ConnectWait*>(ctx);
  std::lock_guard<std::mutex> lock(w->mu);
  w->state = state;
  w->cv.notify_all();
}

void NoopWatcher(zhandle_t*, int, int, const char*, void*) {}

// Given to zookeeper_init2 as the log callback, so the library's messages are dropped instead of
// going to stderr.
void QuietLog(const char*) {}

absl::Status ZkError(const std::string& what, const std::string& path, int rc) {
  return absl::UnavailableError(absl::StrCat(what, " ", path, ": ", zerror(rc)));
}

}  // namespace

// Sends the bare word and reads until the server closes the connection, which marks the end of the
// reply. Any failure falls through to close, so the descriptor is released and the reply holds
// what had arrived, possibly nothing.
std::string FourLetterWord(int port, const std::string& word) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "";
  // One second for each blocking call, not for the whole exchange; a read that times out returns
  // -1 and ends the loop.
  timeval tv{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string reply;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
      write(fd, word.data(), word.size()) == static_cast<ssize_t>(word.size())) {
    char buf[512];
    ssize_t n;
    while ((n = read(fd, buf, sizeof(buf))) > 0) reply.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return reply;
}

ZkClient::ZkClient(std::string connect_string) : connect_string_(std::move(connect_string)) {}

ZkClient::~ZkClient() { Close(); }

void ZkClient::Close() {
  if (zh_ != nullptr) {
    zookeeper_close(zh_);
    zh_ = nullptr;
  }
}

// Returns the connected session or blocks up to kConnectTimeout for a new one. Opening a new one
// closes the old handle, so a pointer from an earlier call must not be used after another call to
// Handle.
absl::StatusOr<zhandle_t*> ZkClient::Handle() {
  // A handle in any other state, such as one still reconnecting after a server went down, is
  // dropped rather than waited for.
  if (zh_ != nullptr && zoo_state(zh_) == ZOO_CONNECTED_STATE) return zh_;
  Close();
  auto wait = std::make_unique<ConnectWait>();
  // The requested session timeout of 10000 ms equals the maxSessionTimeout written into the server
  // configurations.
  zhandle_t* zh = zookeeper_init2(connect_string_.c_str(), ClientWatcher, 10000, nullptr,
                                  wait.get(), 0, QuietLog);
  if (zh == nullptr) return absl::UnavailableError("zookeeper_init failed");
  std::unique_lock<std::mutex> lock(wait->mu);
  // The predicate is checked before sleeping, so a connection made before this point is not
  // missed.
  const bool ok =
      wait->cv.wait_for(lock, kConnectTimeout, [&] { return wait->state == ZOO_CONNECTED_STATE; });
  // The lock must be released before zookeeper_close below: closing joins the library's threads,
  // and one of them may be in ClientWatcher waiting for this mutex.
  lock.unlock();
  // The wait record dies here; later session events go to a watcher that
  // ignores its context.
  zoo_set_watcher(zh, NoopWatcher);
  if (!ok) {
    zookeeper_close(zh);
    return absl::UnavailableError("cannot connect to " + connect_string_);
  }
  // Stored only once connected, so a failed attempt leaves zh_ null and the next call starts
  // afresh.
  zh_ = zh;
  return zh_;
}

absl::Status ZkClient::CreateNode(const std::string& path, const std::string& data) {
  if (path.empty() || path[0] != '/') return absl::InvalidArgumentError("bad path " + path);
  auto zh = Handle();
  if (!zh.ok()) return zh.status();
  // Creates each ancestor from the top, since ZooKeeper refuses a node whose parent is missing.
  // The search starts at 1 to pass the leading slash: "/a/b/c" gives "/a", then "/a/b". A parent
  // that exists keeps its data.
  for (size_t pos = path.find('/', 1); pos != std::string::npos; pos = path.find('/', pos + 1)) {
    const std::string parent = path.substr(0, pos);
    const int rc =
        zoo_create(*zh, parent.c_str(), nullptr, -1, &ZOO_OPEN_ACL_UNSAFE, 0, nullptr, 0);
    if (rc != ZOK && rc != ZNODEEXISTS) return ZkError("create", parent, rc);
  }
  int rc = zoo_create(*zh, path.c_str(), data.data(), static_cast<int>(data.size()),
                      &ZOO_OPEN_ACL_UNSAFE, 0, nullptr, 0);
  if (rc == ZNODEEXISTS) {
    // Version -1 matches any version, so the data is replaced whatever was written before.
    rc = zoo_set(*zh, path.c_str(), data.data(), static_cast<int>(data.size()), -1);
  }
  return rc == ZOK ? absl::OkStatus() : ZkError("create", path, rc);
}

absl::Status ZkClient::DeleteNode(const std::string& path) {
  auto children = Children(path);
  if (absl::IsNotFound(children.status())) return absl::OkStatus();
  if (!children.ok()) return children.status();
  // Children go first, because ZooKeeper does not delete a node that still has some.
  for (const auto& child : *children) {
    if (auto st = DeleteNode(path + "/" + child); !st.ok()) return st;
  }
  // Fetched only after the recursion, whose own Handle calls may have replaced the session.
  auto zh = Handle();
  if (!zh.ok()) return zh.status();
  const int rc = zoo_delete(*zh, path.c_str(), -1);
  // ZNONODE means the node vanished after it was listed, which is the wanted result.
  return rc == ZOK || rc == ZNONODE ? absl::OkStatus() : ZkError("delete", path, rc);
}

absl::StatusOr<std::vector<std::string>> ZkClient::Children(const std::string& path) {
  auto zh = Handle();
  if (!zh.ok()) return zh.status();
  String_vector sv{};
  const int rc = zoo_get_children(*zh, path.c_str(), 0, &sv);
  if (rc == ZNONODE) return absl::NotFoundError("no node " + path);
  if (rc != ZOK) return ZkError("children", path, rc);
  // The names are copied out before the library's vector is freed.
  std::vector<std::string> out(sv.data, sv.data + sv.count);
  deallocate_String_vector(&sv);
  return out;
}

absl::StatusOr<std::string> ZkClient::GetData(const std::string& path) {
  auto zh = Handle();
  if (!zh.ok()) return zh.status();
  // 1 MiB, about ZooKeeper's default limit for a node's data. len goes in as the capacity and
  // comes back as the length.
  std::string buf(1 << 20, '\0');
  int len = static_cast<int>(buf.size());
  const int rc = zoo_get(*zh, path.c_str(), 0, buf.data(), &len, nullptr);
  if (rc == ZNONODE) return absl::NotFoundError("no node " + path);
  if (rc != ZOK) return ZkError("get", path, rc);
  // The length is -1 for a node without data, such as the parents made by CreateNode; that reads
  // as "".
  buf.resize(len < 0 ? 0 : static_cast<size_t>(len));
  return buf;
}

ZkServer::ZkServer() = default;

ZkServer::~ZkServer() {
  // The process must end before the directory it writes to is removed.
  Stop();
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

std::string ZkServer::ConnectString() const { return absl::StrCat("127.0.0.1:", port_); }

absl::Status ZkServer::Start() {
  if (dir_.empty()) {
    auto dir = MakeTempDir("zk-test");
    if (!dir.ok()) return dir.status();
    dir_ = *dir;
    std::filesystem::create_directories(dir_ + "/data");
  }
  // A port that worked once is kept, so connection strings already handed out stay valid across
  // Restart; there is no retry on another port.
  if (port_ != 0) return StartOnce();
  absl::Status last;
  // Another process can take the port between the pick and the server's bind, so each attempt
  // picks again.
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto port = PickFreePort();
    if (!port.ok()) return port.status();
    port_ = *port;
    last = StartOnce();
    if (last.ok()) return last;
  }
  // Back to "no port yet": Serving answers false and a later Start picks anew.
  port_ = 0;
  return last;
}

absl::Status ZkServer::StartOnce() {
  {
    // The inner scope closes the file, and so flushes it, before java reads it.
    std::ofstream cfg(dir_ + "/zoo.cfg", std::ios::trunc);
    cfg << "tickTime=500\n"
        << "minSessionTimeout=1000\n"
        << "maxSessionTimeout=10000\n"
        << "dataDir=" << dir_ << "/data\n"
        << "clientPort=" << port_ << "\n"
        << "clientPortAddress=127.0.0.1\n"
        << "admin.enableServer=false\n"
        << "4lw.commands.whitelist=ruok,srvr\n"
        << "forceSync=no\n";
    if (!cfg) return absl::InternalError("cannot write " + dir_ + "/zoo.cfg");
  }
  if (auto st = proc_.Start(
          ZooKeeperCommand("org.apache.zookeeper.server.ZooKeeperServerMain", dir_ + "/zoo.cfg"),
          dir_ + "/server.log", /*stdout_to_log=*/true);
      !st.ok()) {
    return st;
  }
  const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (Ruok(port_)) return absl::OkStatus();
    // Checked on each pass so that a server that dies early is reported without waiting out the
    // deadline.
    if (!proc_.Running()) {
      return absl::UnavailableError(absl::StrCat("zookeeper exited during start on port ", port_,
                                                 ", see ", dir_, "/server.log"));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  proc_.Stop();
  return absl::DeadlineExceededError(absl::StrCat("zookeeper not serving on port ", port_));
}

void ZkServer::Stop() {
  if (client_) client_->Close();
  proc_.Stop();
}

absl::Status ZkServer::Restart() {
  Stop();
  return Start();
}

bool ZkServer::Serving() { return port_ != 0 && Ruok(port_); }

ZkClient& ZkServer::Client() {
  // The port can differ from the one the client was made for, so the client is replaced when the
  // connection string changes, which ends references returned before.
  if (!client_ || client_->connect_string() != ConnectString()) {
    client_ = std::make_unique<ZkClient>(ConnectString());
  }
  return *client_;
}

absl::Status ZkServer::CreateNode(const std::string& path, const std::string& data) {
  return Client().CreateNode(path, data);
}

absl::Status ZkServer::DeleteNode(const std::string& path) { return Client().DeleteNode(path); }

absl::StatusOr<std::vector<std::string>> ZkServer::Children(const std::string& path) {
  return Client().Children(path);
}

absl::StatusOr<std::string> ZkServer::GetData(const std::string& path) {
  return Client().GetData(path);
}

std::vector<std::string> ZooKeeperCommand(const std::string& main_class,
                                          const std::string& config_path) {
  // Java takes its options before the class name; what follows it, here the configuration path,
  // goes to the program.
  return {"/usr/bin/java",
          "-Xmx128m",
          "-XX:+UseSerialGC",
          "-XX:TieredStopAtLevel=1",
          "-Dzookeeper.admin.enableServer=false",
          "-Dorg.slf4j.simpleLogger.defaultLogLevel=warn",
          "-cp",
          JavaClassPath(),
          main_class,
          config_path};
}

}  // namespace agent::testing
