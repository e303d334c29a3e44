// On-disk resend buffer: batches that could not be delivered are appended as
// JSON lines to files named by the Unix second they were started, and a
// replay loop per directory sends them again, newest first, to the service
// the directory was written for. Every call on a directory runs on a thread
// of the timer's worker pool or of the caller's, never on the timer's own: a
// replay loop's look at its directory is a short pool run, and a scan with
// something to do (send, delete, re-read) another. Writers (the receive
// queue's directory writers) and the replay loops coordinate only through
// file names, the split time and the writing flags. Stores and the first
// read of a directory are serialised per directory, so a directory that
// does not answer holds up only its own stores and replay. A call on a
// directory that has not returned after Env::no_answer is logged once, and
// its return once. Every method is safe from any thread. The buffer keeps
// the figures of each directory it works on (files, bytes, lines, time
// stamps, values stored, replayed and lost, the replay's position) current
// as it stores, replays and deletes, so that observers never walk the
// directory and never wait on its disk.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "absl/synchronization/mutex.h"
#include "absl/synchronization/notification.h"
#include "absl/time/time.h"
#include "cache/clock.h"
#include "cache/resend_report.h"
#include "common/expiring_map.h"
#include "common/timer.h"
#include "rpc/transfer.h"

namespace agent::cache {

// Values per replayed batch.
inline constexpr int kReplayBatch = 1000;
// Values of a batch stored with its session id that its replay sends
// together; the rest of a longer one goes as batches of its own.
inline constexpr int kMaxSessionRun = 100000;
// Pacing bound W: the integer part of 5 / 0.15.
inline constexpr int64_t kReplayPacing = 33;
// Bytes of an undecodable line that reach the log: all of a line as read
// (a longer line arrives in pieces of the 4096-byte read buffer).
inline constexpr size_t kLoggedLineMax = 4096;
// How long View waits for the first read of a directory it asks for.
inline constexpr absl::Duration kFirstReadWait = absl::Seconds(1);

// The writing flag of one resend file. FileName is set before the record is
// shared and constant after.
struct FileStateLock {
  absl::Mutex mu;
  bool IsWriting ABSL_GUARDED_BY(mu) = false;
  std::string FileName;
};

bool PathExists(const std::string& path);

// The session id of a replayed batch: stable for the directory, the file
// name, the byte offset at which the batch starts in the file and the
// agent's address, so that every attempt of the batch, in this process or
// after a restart, carries the same id.
std::string ReplaySessionId(const std::string& dir, const std::string& name, uint64_t offset,
                            const std::string& ip);

// The figures of one directory as its buffer keeps them.
struct ResendTotals {
  int64_t files = 0;
  int64_t bytes = 0;
  // Seconds since the oldest value time stamp (a file's start when its lines
  // carry none); 0 without files.
  int64_t oldest_age = 0;
  // Values since the buffer was made: appended, delivered by replay, and
  // given up (deleted unread after the retention time, undecodable, removed
  // by someone else, or refused by the disk and dropped by the writer).
  int64_t stored = 0;
  int64_t replayed = 0;
  int64_t lost = 0;
  bool replaying = false;  // the replay loop is working through files
};

class ResendBuffer {
 public:
  explicit ResendBuffer(Env env = Env(), absl::Duration scan_period = absl::Seconds(1),
                        Timer* timer = &SharedTimer());
  ~ResendBuffer();  // Stop(), waiting for calls in flight however long they take
  ResendBuffer(const ResendBuffer&) = delete;
  ResendBuffer& operator=(const ResendBuffer&) = delete;

  // Appends the batch to the current resend file of `dir`. OK when every
  // line is in the file; otherwise the file is left as it was and the
  // caller keeps the batch for a later try. Waits for the directory's
  // other stores and its first read; never for another directory. A batch
  // that may have reached the service already keeps in each line the
  // `session_id` it was sent with, and its replay sends it whole with
  // that id, so that a server which took it can drop the repeat.
  absl::Status startToStore(const std::string& dir, const rpc::MetricBatch& batch,
                            const std::string& session_id = "");

  // The file of `dir` to append to: the newest one while younger than the
  // split time, else a new empty file named by the current second; "" on
  // error.
  std::string getDataFileName(const std::string& dir);

  // Appends the JSON lines of `values` to `path` (its directory is created
  // when missing), first ending a torn last line. On error the file is cut
  // back to its size before the batch.
  absl::Status StoreThroughBuff(const std::string& path, const rpc::MetricBatch& values);

  // Deletes files older than the retention time and returns the numbers of
  // the replayable regular files in ascending order.
  std::vector<int64_t> getFileNameArr(int64_t now, const std::string& dir);

  // Sends the file in batches of 1000 to the gray service (`gray`) or the
  // ordinary one and deletes it; false leaves it. The lines of a batch
  // stored with its session id go as one batch with that id (at most
  // kMaxSessionRun values). A file delivered before whose deletion failed
  // is not sent again; only its deletion is retried.
  bool ReadThroughBuff(const std::string& path, bool gray);

  bool sendData(rpc::MetricBatch& values, bool gray, const std::string& session_id);
  // Retries the batch of a file of `dir` until it goes through (true), a
  // newer replayable file appears in `dir` or the buffer is stopped
  // (false). Each wait is drawn at random within its window (Env::jitter),
  // and the windows of the directory grow 30, 60, 120, 300 s (Env::
  // window_unit) from one retry to the next, across batches and files,
  // until a send on the path succeeds; such a success (a live send, say)
  // also ends a wait at once.
  bool persistentSend(rpc::MetricBatch& values, const std::string& dir, bool gray,
                      const std::string& session_id);
  // True when the newest replayable file of `dir` is not the one its replay
  // loop started from.
  bool checkLatestFileChange(const std::string& dir);

  void ModifyFileState(const std::string& name, bool flag);
  bool GetFileState(const std::string& name);

  // One replay scan of `dir`: newest file first, stopping at a failure.
  void ReplayOnce(const std::string& dir, bool gray);

  // Starts the replay loop of `dir`: the directory is read, then every
  // `scan_period` a pool thread looks at it, and when it holds files to
  // send or to delete a scan (ReplayOnce) runs on a pool thread; the looks
  // pause while a scan is under way, and while a look has not returned.
  void FillPointTimmer(const std::string& dir, bool gray);

  // The look at `dir`: true when a scan has something to do (a file to
  // replay or to delete, figures to mend). Reads the directory listing
  // only; changes nothing on disk.
  bool ReplayDue(const std::string& dir);

  // Begins the stop without waiting: pauses end at once and the replay
  // starts nothing new; a call in flight runs on (the stop's grace).
  void RequestStop() ABSL_LOCKS_EXCLUDED(loops_mu_);

  // Ends the replay loops: pauses end at once, and the loops' runs (a
  // look, a scan, a first read) are waited for at most `budget`. False when
  // a run was still in a call on its directory then; it is left to end on
  // its own (the buffer must not be destroyed before, as the destructor
  // ensures).
  bool Stop(absl::Duration budget = absl::InfiniteDuration());

  // Per-directory state: the newest replayable file the last scan of `dir`
  // started from, and the file `dir` was last given by getDataFileName.
  int64_t LatestFileName(const std::string& dir);
  int64_t storeTimeStamp(const std::string& dir);

  // The totals of `dir`, from memory; nullopt until the buffer first read
  // the directory (at the start of its replay loop, its first store, or
  // View).
  std::optional<ResendTotals> Totals(const std::string& dir);
  // Every file of `dir` with its figures and the replay's position (absent
  // when no replay ran for it), from memory. A directory not read yet is
  // read on a pool thread, waited for at most kFirstReadWait; a view of a
  // directory whose first read has not finished, or that does not answer,
  // says so in `error`.
  ResendDirView View(const std::string& label, const std::string& dir);
  // Values meant for `dir` that its writer gave up (the disk refused them).
  void CountLost(const std::string& dir, int64_t n);
  // Reads the files of `dir` once, so that its figures start from what is
  // on disk.
  void TrackDir(const std::string& dir);
  // Whether a call on `dir` has gone unanswered for Env::no_answer (and is
  // still under way).
  bool Silent(const std::string& dir);

  const Env& EnvForTest() const { return env_; }
  // fdatasync calls on stored batches and fsync calls on directories made
  // by stores so far.
  int64_t BatchSyncsForTest() const { return batch_syncs_.load(); }
  int64_t DirSyncsForTest() const { return dir_syncs_.load(); }

 private:
  struct DirState {
    int64_t storeTimeStamp = 0;
    int64_t LatestFileName = 0;
    // The figures. `files` is filled once by the first read of the
    // directory (`scanned`) and kept current after; the counters count from
    // the start whether or not the directory was read.
    bool scanned = false;
    std::string scan_error;
    std::map<int64_t, ResendFile> files;
    int64_t stored = 0;
    int64_t replayed = 0;
    int64_t lost = 0;
    bool replay_ran = false;
    ReplayPosition replay;
    // The persistent replay's last window (0: none yet) and the path's
    // successes when it was drawn: another success starts the windows over.
    int64_t rung = 0;
    int64_t rung_successes = 0;
    // Calls on the directory under way, by number (ascending with their
    // start), with their start; `silent` once the oldest went unanswered
    // for Env::no_answer (logged), until the calls left are younger.
    std::map<uint64_t, absl::Time> calls;
    bool silent = false;
    absl::Time silent_since;
  };

  // The disk side of one directory. `mu` is held through a store and
  // through the first read of the directory, so that batches never
  // interleave, the file choice is made once at a time and no file changes
  // under the reading; it is held by the directory's own callers only, so
  // directories never wait on each other.
  struct DirIo {
    absl::Mutex mu;
    std::unique_ptr<PeriodicTask> first_read;  // View's, guarded by io_mu_
  };

  // A call on the disk of one directory, seen by the watch while under way.
  class DiskCall {
   public:
    DiskCall(ResendBuffer* buffer, std::string dir);
    ~DiskCall();
    DiskCall(const DiskCall&) = delete;
    DiskCall& operator=(const DiskCall&) = delete;

   private:
    ResendBuffer* const buffer_;
    const std::string dir_;
    uint64_t id_ = 0;
  };

  // Identity of a file's content as replay saw it.
  struct FileId {
    dev_t dev;
    ino_t ino;
    off_t size;
    int64_t mtime_ns;
    bool operator==(const FileId&) const = default;
  };

  DirIo& ioFor(const std::string& dir) ABSL_LOCKS_EXCLUDED(io_mu_);
  absl::Status storeLocked(const std::string& path, const rpc::MetricBatch& values, DirIo& io,
                           const std::string& session_id = "") ABSL_EXCLUSIVE_LOCKS_REQUIRED(io.mu);
  // The window of the next persistent retry of `dir` on its path: one rung
  // up, or the first rung after a success on the path.
  absl::Duration nextWindow(const std::string& dir, bool gray) ABSL_LOCKS_EXCLUDED(dirs_mu_);
  // The first read of a directory's files; later calls return at once.
  void scanLocked(const std::string& dir, DirIo& io) ABSL_EXCLUSIVE_LOCKS_REQUIRED(io.mu);
  // Asks a pool thread for the first read of `dir` (View).
  void requestFirstRead(const std::string& dir) ABSL_LOCKS_EXCLUDED(io_mu_);
  // The watch's run on the timer thread: logs each directory whose oldest
  // call has gone unanswered for Env::no_answer, once. Memory only.
  void watchCalls() ABSL_LOCKS_EXCLUDED(dirs_mu_);
  // Figures after a store of `values` that left `path`, the file `number`
  // of `dir`, at `bytes` bytes. A file the figures lack is read whole.
  void noteStored(const std::string& dir, const std::string& path, std::optional<int64_t> number,
                  int64_t bytes, const rpc::MetricBatch& values);
  // Reads the file `number` of `dir` into the figures.
  void noteFile(const std::string& dir, const std::string& path, int64_t number);
  // A file left the directory: its lines count as lost unless delivered.
  void noteRemoved(const std::string& dir, int64_t number, bool delivered);
  // Files the directory listing shows that the figures lack are read, and
  // files the figures hold that have gone (older than the split time, so
  // not just being made) are removed as lost.
  void reconcile(const std::string& dir, int64_t now, const std::vector<int64_t>& listed);
  // A replayed batch of `values` went through; the replay's position is
  // now `offset` bytes and `lines` lines into its file.
  void noteDelivered(const std::string& dir, int64_t values, int64_t offset, int64_t lines);
  void setReplay(const std::string& dir, const ReplayPosition& pos);
  // The Unix second `d` from now, rounded up.
  int64_t fromNow(absl::Duration d);
  // The replay's phase and next attempt `d` from now.
  void setPhase(const std::string& dir, ReplayPhase phase, absl::Duration d);
  void setLatestFileName(const std::string& dir, int64_t n);
  void setStoreTimeStamp(const std::string& dir, int64_t n);
  static FileId IdOf(const struct stat& st);
  // Retries the deletion of a delivered file; false when `path` is not one.
  bool retryDelivered(const std::string& path);

  const Env env_;
  const absl::Duration scan_period_;
  common::ExpiringMap<std::string, std::shared_ptr<FileStateLock>> FileStateMap_;

  // Lock order: a DirIo's mu, then io_mu_ or dirs_mu_ (each held only
  // briefly, never across a disk call).
  absl::Mutex io_mu_;
  std::map<std::string, std::unique_ptr<DirIo>> io_ ABSL_GUARDED_BY(io_mu_);

  absl::Mutex dirs_mu_;
  std::map<std::string, DirState> dirs_ ABSL_GUARDED_BY(dirs_mu_);
  uint64_t next_call_ ABSL_GUARDED_BY(dirs_mu_) = 0;

  // Files whose values were all delivered but whose deletion failed, by
  // path, with what they were then: a different file under the same name
  // is replayed as usual.
  absl::Mutex delivered_mu_;
  std::map<std::string, FileId> delivered_ ABSL_GUARDED_BY(delivered_mu_);

  std::atomic<int64_t> batch_syncs_{0};
  std::atomic<int64_t> dir_syncs_{0};

  // The replay loop of one directory: the looks and the scans on threads of
  // the timer's pool.
  struct ReplayLoop {
    std::unique_ptr<PeriodicTask> look;
    std::unique_ptr<PeriodicTask> scan;
    // A scan is asked for or under way; the looks wait for its end.
    std::atomic<bool> busy{true};
    bool tracked = false;  // scan runs only: the directory was read once
  };

  Timer* const timer_;
  absl::Notification stop_;
  absl::Mutex loops_mu_;
  std::vector<std::unique_ptr<ReplayLoop>> loops_ ABSL_GUARDED_BY(loops_mu_);
  // Notified once every task of the buffer has ended after Stop.
  std::shared_ptr<absl::Notification> stopped_ ABSL_GUARDED_BY(loops_mu_);
  // On the timer thread: the unanswered calls (watchCalls), started by the
  // first call on a directory.
  const std::chrono::nanoseconds watch_period_;
  std::unique_ptr<PeriodicTask> watch_;
  std::atomic<bool> watch_started_{false};
};

// The process-wide buffer used by the receive queue and the replay loops;
// its pauses follow transfer.nopause as read at first use. Its figures are
// in the default exposition registry from then on.
ResendBuffer& GResendBuffer();

// The resend document of the running agent: the configured directories as
// the process-wide buffer knows them.
std::string ResendDocument();

// Starts the replay loop of the process-wide buffer on `dir`, sending to the
// gray service when `gray`.
void StartFillPointTimmer(const std::string& dir, bool gray);

}  // namespace agent::cache
