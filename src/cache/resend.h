// On-disk resend buffer: batches that could not be delivered are appended as
// JSON lines to files named by the Unix second they were started, and a
// replay loop per directory sends them again, newest first. Writers (the
// receive queue, under its batch lock) and the replay loops coordinate only
// through file names, the split time and the writing flags. Every method is
// safe from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "absl/synchronization/notification.h"
#include "absl/time/time.h"
#include "cache/clock.h"
#include "cache/expiring_map.h"
#include "rpc/transfer.h"

namespace agent::cache {

// Lines that failed to decode during replay.
extern std::atomic<int64_t> UnmarshalFailedNum;
// Retries of batch sends, main and gray, by the queue and by replay.
extern std::atomic<int64_t> TransferRetryNum;
extern std::atomic<int64_t> TransferGrayRetryNum;

// Values per replayed batch.
inline constexpr int kReplayBatch = 1000;
// Pacing bound W: the integer part of 5 / 0.15.
inline constexpr int64_t kReplayPacing = 33;

struct FileStateLock {
  std::mutex mu;
  bool IsWriting = false;
  std::string FileName;
};

bool PathExists(const std::string& path);

class ResendBuffer {
 public:
  explicit ResendBuffer(Env env = Env(), absl::Duration scan_period = absl::Seconds(1));
  ~ResendBuffer();  // stops and joins the replay loops
  ResendBuffer(const ResendBuffer&) = delete;
  ResendBuffer& operator=(const ResendBuffer&) = delete;

  // Appends the batch to the current resend file of `dir`.
  // REQUIRES: called by one batch sender at a time.
  void startToStore(const std::string& dir, const rpc::MetricBatch& batch);

  // The file to append to: the newest one while younger than the split
  // time, else a new empty file named by the current second; "" on error.
  std::string getDataFileName(const std::string& dir);

  void StoreThroughBuff(const std::string& path, const rpc::MetricBatch& values);

  // Deletes files older than the retention time and returns the replayable
  // file numbers in ascending order.
  std::vector<int64_t> getFileNameArr(int64_t now, const std::string& dir);

  // Sends the file in batches of 1000 and deletes it; false leaves it.
  bool ReadThroughBuff(const std::string& path);

  bool sendData(rpc::MetricBatch& values, bool gray);
  bool persistentSend(rpc::MetricBatch& values, bool gray, int64_t w);
  bool checkLatestFileChange();

  void ModifyFileState(const std::string& name, bool flag);
  bool GetFileState(const std::string& name);

  // One replay scan of `dir`: newest file first, stopping at a failure.
  void ReplayOnce(const std::string& dir);

  // Starts the replay loop of `dir`: a scan, then `scan_period` after it
  // ended the next one.
  void FillPointTimmer(const std::string& dir);

  // Ends the replay loops (also any persistent retry) and joins them.
  void Stop();

  int64_t LatestFileName() const { return LatestFileName_.load(); }
  int64_t storeTimeStamp() const { return storeTimeStamp_.load(); }

 private:
  Env env_;
  const absl::Duration scan_period_;
  std::atomic<int64_t> storeTimeStamp_{0};
  std::atomic<int64_t> LatestFileName_{0};
  ExpiringMap<std::string, std::shared_ptr<FileStateLock>> FileStateMap_;
  absl::Notification stop_;
  std::mutex loops_mu_;
  std::vector<std::thread> loops_;
};

// The process-wide buffer used by the receive queue and the replay loops.
ResendBuffer& GResendBuffer();

// Starts the replay loop of the process-wide buffer on `dir`.
void StartFillPointTimmer(const std::string& dir, bool gray);

}  // namespace agent::cache
