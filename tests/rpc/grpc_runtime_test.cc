// gRPC's timers driven by the agent's timer. The library's timer state is
// process-wide, so this binary holds this one test alone.
#include "rpc/grpc_runtime.h"

#include <arpa/inet.h>
#include <grpc/event_engine/event_engine.h>
#include <grpc/grpc.h>
#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "absl/synchronization/notification.h"
#include "common/posix.h"
#include "rpc/transfer_server.h"
#include "support/wait.h"
#include "telvar3.grpc.pb.h"

// Exported by gRPC 1.51, declared in a header it does not install.
void grpc_timer_manager_set_threading(bool enabled);

namespace agent::rpc {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// A listening socket nobody accepts from: the kernel completes the
// connection, gRPC's preface is never answered, so a call to it ends only
// at its deadline (or when cancelled).
class SilentPeer {
 public:
  SilentPeer() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(fd_.get(), 16) != 0 ||
        ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "silent peer: " << std::strerror(errno);
    }
    target_ = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  }
  const std::string& target() const { return target_; }

 private:
  common::UniqueFd fd_;
  std::string target_;
};

// One call with a deadline of `deadline` from now, on a thread of its own;
// `in_flight`: held as the agent holds its calls.
class Call {
 public:
  Call(const std::string& target, milliseconds deadline, bool in_flight = true)
      : channel_(grpc::CreateChannel(target, grpc::InsecureChannelCredentials())) {
    ctx_.set_deadline(std::chrono::system_clock::now() + deadline);
    thread_ = std::thread([this, in_flight] {
      std::optional<CallInFlight> held;
      if (in_flight) held.emplace();
      telvar3::TransferRequest req;
      telvar3::TransferResponse resp;
      status_ = telvar3::Transfer::NewStub(channel_)->Update(&ctx_, req, &resp);
      done_.store(true);
    });
  }
  ~Call() {
    ctx_.TryCancel();
    thread_.join();
  }
  bool done() const { return done_.load(); }
  // REQUIRES: done().
  grpc::StatusCode code() const { return status_.error_code(); }

 private:
  std::shared_ptr<grpc::Channel> channel_;
  grpc::ClientContext ctx_;
  grpc::Status status_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// Event engine threads of the library's own engine.
bool LibraryEngineThreads() {
  return !testing::ThreadsNamed("timer_manager").empty() ||
         !testing::ThreadsNamed("event_engine").empty();
}

TEST(GrpcRuntimeTest, DeadlinesFireOnTheAgentsTimerWithoutTheLibrarysThreads) {
  static Timer* timer = new Timer("grpc_rt_test");  // outlives the tasks on it
  // Before the library starts: no engine of its own is ever built.
  UseTimerEventEngine(timer);
  SilentPeer peer;
  ::grpc_init();
  {
    // The library's own threads fire the deadline.
    Call call(peer.target(), milliseconds(200));
    ASSERT_TRUE(testing::WaitUntil([&] { return call.done(); }));
    EXPECT_EQ(call.code(), grpc::StatusCode::DEADLINE_EXCEEDED);
    EXPECT_FALSE(testing::ThreadsNamed("grpc_global_tim").empty());
  }
  ::grpc_timer_manager_set_threading(false);
  EXPECT_TRUE(testing::ThreadsNamed("grpc_global_tim").empty());
  {
    // Without them nothing fires it: the call waits until it is cancelled.
    Call call(peer.target(), milliseconds(200));
    std::this_thread::sleep_for(seconds(2));
    EXPECT_FALSE(call.done());
  }
  // The agent's timer takes over; with no call in flight it checks only
  // once an hour.
  CheckGrpcTimersOn(timer, std::chrono::hours(1));
  EXPECT_TRUE(GrpcTimersOnAgentTimer());
  {
    Call call(peer.target(), milliseconds(200));
    ASSERT_TRUE(testing::WaitUntil([&] { return call.done(); }));
    EXPECT_EQ(call.code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  }
  std::this_thread::sleep_for(seconds(2));  // the check has gone idle
  {
    // A call the agent does not hold is not checked for.
    Call unheld(peer.target(), milliseconds(200), /*in_flight=*/false);
    std::this_thread::sleep_for(seconds(2));
    EXPECT_FALSE(unheld.done());
    // The agent's next call brings the check back to every beat.
    Call held(peer.target(), milliseconds(200));
    ASSERT_TRUE(testing::WaitUntil([&] { return held.done() && unheld.done(); }));
    EXPECT_EQ(held.code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  }
  EXPECT_TRUE(testing::ThreadsNamed("grpc_global_tim").empty());
  ::grpc_shutdown();  // the check's own reference keeps the library up
  Call call(peer.target(), milliseconds(200));
  ASSERT_TRUE(testing::WaitUntil([&] { return call.done(); }));
  EXPECT_EQ(call.code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  EXPECT_TRUE(testing::ThreadsNamed("grpc_global_tim").empty());
  EXPECT_FALSE(LibraryEngineThreads());
}

// A refused connection puts the channel in back-off, whose end the event
// engine runs; once the service is up, a call that waits for the channel
// gets through, which it could not if the back-off never ended.
TEST(GrpcRuntimeTest, ReconnectsAfterTheBackOffOnTheAgentsTimer) {
  static Timer* timer = new Timer("grpc_rt_test");
  CheckGrpcTimersOn(timer);  // once per process: a test run before may have done it
  int port = 0;
  {
    testing::TransferServer probe;  // a port that was free a moment ago
    port = probe.port();
  }
  auto channel =
      grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials());
  auto stub = telvar3::Transfer::NewStub(channel);
  {
    CallInFlight in_flight;
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + seconds(5));
    telvar3::TransferRequest req;
    telvar3::TransferResponse resp;
    EXPECT_EQ(stub->Update(&ctx, req, &resp).error_code(), grpc::StatusCode::UNAVAILABLE);
  }
  testing::TransferServer server(port);
  ASSERT_EQ(server.port(), port);
  CallInFlight in_flight;
  grpc::ClientContext ctx;
  ctx.set_wait_for_ready(true);
  ctx.set_deadline(std::chrono::system_clock::now() + seconds(30));
  telvar3::TransferRequest req;
  telvar3::TransferResponse resp;
  EXPECT_TRUE(stub->Update(&ctx, req, &resp).ok());
  EXPECT_FALSE(LibraryEngineThreads());
}

// gRPC drops the last reference to an engine its factory made on whatever
// thread ends the engine's last user, the engine's own threads included (a
// subchannel freed by its connect callback). The engine behind it runs on.
TEST(GrpcRuntimeTest, AnEngineDroppedOnItsOwnThreadLeavesTheAgentsEngineRunning) {
  namespace ee = grpc_event_engine::experimental;
  static Timer* timer = new Timer("grpc_rt_test");
  UseTimerEventEngine(timer);
  for (int round = 0; round < 3; ++round) {
    std::shared_ptr<ee::EventEngine> engine = ee::CreateEventEngine();
    ee::EventEngine* raw = engine.get();
    absl::Notification dropped;
    raw->Run([engine = std::move(engine), &dropped]() mutable {
      EXPECT_TRUE(engine->IsWorkerThread());
      engine.reset();  // the last reference, on the engine's thread
      dropped.Notify();
    });
    ASSERT_TRUE(dropped.WaitForNotificationWithTimeout(absl::Seconds(10))) << "round " << round;
    // The next engine the factory makes still runs delayed closures.
    std::shared_ptr<ee::EventEngine> next = ee::CreateEventEngine();
    absl::Notification ran;
    next->RunAfter(milliseconds(100), [&ran] { ran.Notify(); });
    EXPECT_TRUE(ran.WaitForNotificationWithTimeout(absl::Seconds(10))) << "round " << round;
  }
}

}  // namespace
}  // namespace agent::rpc
