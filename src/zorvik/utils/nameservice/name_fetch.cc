#include "zorvik/utils/nameservice/name_fetch.h"

#include <list>
#include <memory>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/synchronization/mutex.h"
#include "common/timer.h"
#include "zorvik/log/logger.h"
#include "zorvik/utils/nameservice/name_container.h"
#include "zorvik/utils/zookeeper/zk_conn.h"

namespace agent::nameservice {
namespace {

using zookeeper::WatchChannel;

std::string ErrText(const absl::Status& st) { return std::string(st.message()); }

// Steps of FetchZkName up to the container update; returns the armed watch.
absl::StatusOr<std::shared_ptr<WatchChannel>> fetchAndWatch(const std::string& conn_str,
                                                            const std::string& short_name,
                                                            const std::string& full_name) {
  INFOF(
      "[NameContainer][FetchZkName] fetch name info from zk, shortname: %s, fullname: %s, connstr: "
      "%s",
      short_name.c_str(), full_name.c_str(), conn_str.c_str());
  auto conn = zookeeper::GetZkInstance(conn_str);
  if (!conn.ok()) {
    ERROR("get zk instance error", ErrText(conn.status()));
    return conn.status();
  }
  auto children = (*conn)->ChildrenW(full_name);
  if (!children.ok()) {
    ERRORF("get children %s instance error, err :%s", full_name.c_str(),
           ErrText(children.status()).c_str());
    return children.status();
  }
  const std::vector<std::string>& names = children->first;
  INFOF("[NameContainer][FetchZkName] get children %s instance success, children :%s",
        full_name.c_str(), absl::StrCat("[", absl::StrJoin(names, " "), "]").c_str());
  std::vector<std::string> paths;
  std::vector<NameNodeContent> records;
  for (const std::string& child : names) {
    const std::string path = full_name + "/" + child;
    auto data = (*conn)->GetNode(path);
    if (!data.ok()) {
      ERROR("get child data err", ErrText(data.status()), path);
      continue;
    }
    NameNodeContent rec;
    if (auto st = ParseNode(*data, &rec); !st.ok()) {
      ERROR("parse name node content error", path, ErrText(st));
      continue;
    }
    paths.push_back(path);
    records.push_back(std::move(rec));
  }
  SetNameBatch(short_name, paths, records);
  return std::move(children->second);
}

// The watched directories. A watch is a callback of its channel: when the
// event comes, the callback asks the directory's task for a run, which reads
// the directory again and arms the next watch. The run waits on ZooKeeper,
// so it happens on a thread of its own started by the timer; between events
// no thread is kept. A watch ends when a re-read fails or on stop.
class WatchTasks {
 public:
  void Start(const std::string& conn_str, const std::string& short_name,
             const std::string& full_name, std::shared_ptr<WatchChannel> channel) {
    absl::MutexLock lock(&mu_);
    ReapLocked();
    if (stopping_) {
      channel->Cancel();
      return;
    }
    auto watch = std::make_unique<Watch>();
    Watch* w = watch.get();
    w->task = std::make_unique<PeriodicTask>(
        &SharedTimer(), ("watch-" + short_name).substr(0, 15), PeriodicTask::RunOn::kOwnThread,
        [this, w, conn_str, short_name, full_name] { Reread(w, conn_str, short_name, full_name); },
        [] { return PeriodicTask::kNever; });
    ArmLocked(w, std::move(channel));
    watches_.push_back(std::move(watch));
  }

  void StopAll() {
    std::list<std::unique_ptr<Watch>> watches;
    {
      absl::MutexLock lock(&mu_);
      stopping_ = true;
      // No callback runs once its channel is cancelled.
      for (auto& w : watches_) w->channel->Cancel();
      watches.swap(watches_);
    }
    // A re-read under way sees `stopping_` and cancels the watch it armed.
    for (auto& w : watches) w->task->Stop();
    watches.clear();
    absl::MutexLock lock(&mu_);
    stopping_ = false;
  }

 private:
  struct Watch {
    std::unique_ptr<PeriodicTask> task;     // constant after Start
    std::shared_ptr<WatchChannel> channel;  // guarded by WatchTasks::mu_
    bool done = false;                      // guarded by WatchTasks::mu_
  };

  // The callback only asks for a run: it is called on the client's thread.
  void ArmLocked(Watch* w, std::shared_ptr<WatchChannel> channel)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    w->channel = std::move(channel);
    PeriodicTask* task = w->task.get();
    w->channel->OnDelivery([task] { task->RunNow(); });
  }

  void Reread(Watch* w, const std::string& conn_str, const std::string& short_name,
              const std::string& full_name) {
    std::shared_ptr<WatchChannel> channel;
    {
      absl::MutexLock lock(&mu_);
      channel = w->channel;
    }
    auto ev = channel->Wait();    // delivered already
    if (!ev.has_value()) return;  // stopped
    INFO("cat watcher", zookeeper::EventString(*ev));
    auto next = fetchAndWatch(conn_str, short_name, full_name);
    absl::MutexLock lock(&mu_);
    if (!next.ok()) {
      w->done = true;  // the periodic refresh keeps the name current
      return;
    }
    if (stopping_) {
      (*next)->Cancel();
      return;
    }
    ArmLocked(w, *std::move(next));
  }

  // Drops the watches whose re-read failed. Their task has no run under
  // way, or one past its last use of mu_.
  void ReapLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    for (auto it = watches_.begin(); it != watches_.end();) {
      if ((*it)->done) {
        it = watches_.erase(it);
      } else {
        ++it;
      }
    }
  }

  absl::Mutex mu_;
  std::list<std::unique_ptr<Watch>> watches_ ABSL_GUARDED_BY(mu_);
  bool stopping_ ABSL_GUARDED_BY(mu_) = false;
};

WatchTasks& Watches() {
  static WatchTasks* tasks = new WatchTasks;
  return *tasks;
}

}  // namespace

absl::Status ParseNode(const std::string& data, NameNodeContent* rec) {
  if (!rec->ParsePartialFromString(data)) {
    return absl::DataLossError("proto: cannot parse invalid wire-format data");
  }
  if (!rec->IsInitialized()) {
    return absl::DataLossError(
        absl::StrCat("proto: required field \"", rec->InitializationErrorString(), "\" not set"));
  }
  // A record nobody can dial is skipped rather than handed to the callers.
  if (rec->ip().empty()) return absl::InvalidArgumentError("invalid name node: empty ip");
  if (rec->port() == 0 || rec->port() > 65535) {
    return absl::InvalidArgumentError(absl::StrCat("invalid name node: port ", rec->port()));
  }
  return absl::OkStatus();
}

absl::Status FetchZkName(const std::string& conn_str, const std::string& short_name,
                         const std::string& full_name) {
  auto channel = fetchAndWatch(conn_str, short_name, full_name);
  if (!channel.ok()) return channel.status();
  Watches().Start(conn_str, short_name, full_name, std::move(*channel));
  return absl::OkStatus();
}

absl::Status FetchZkListName(const std::string& conn_str, const std::string& short_name,
                             const std::string& full_name) {
  auto conn = zookeeper::GetZkInstance(conn_str);
  if (!conn.ok()) {
    ERROR("[name_container][FetchZkName] get zk instance error, connStr=", conn_str);
    return conn.status();
  }
  auto children = (*conn)->ListChildren(full_name);
  if (!children.ok()) {
    ERRORF("[name_container][FetchZkName] get children %s instance error=%s", full_name.c_str(),
           ErrText(children.status()).c_str());
    return children.status();
  }
  std::vector<std::string> paths;
  std::vector<NameNodeContent> records;
  for (const std::string& child : *children) {
    const std::string path = full_name + "/" + child;
    auto data = (*conn)->GetNode(path);
    if (!data.ok()) {
      ERRORF("[name_container][FetchZkName] get child data error, fullNode=%s, err=%s",
             path.c_str(), ErrText(data.status()).c_str());
      continue;
    }
    NameNodeContent rec;
    if (auto st = ParseNode(*data, &rec); !st.ok()) {
      ERRORF("[name_container][FetchZkName] parse name node content error, fullNode=%s, err=%s",
             path.c_str(), ErrText(st).c_str());
      continue;
    }
    paths.push_back(path);
    records.push_back(std::move(rec));
  }
  SetNameBatch(short_name, paths, records);
  return absl::OkStatus();
}

void StopWatchTasksForTest() { Watches().StopAll(); }

}  // namespace agent::nameservice
