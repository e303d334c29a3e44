// The test helpers against the real servers: ZooKeeper nodes and restart, the
// development server's registration, recording, repeat dropping and fault
// injection (also changed at run time).
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "name_node.pb.h"
#include "support/dev_server.h"
#include "support/wait.h"
#include "support/zk_ensemble.h"
#include "support/zk_server.h"
#include "telvar3.grpc.pb.h"

namespace agent::testing {
namespace {

// Stops and restarts one ZkServer object, so the port and the nodes must outlive the process it
// runs. The second half then covers overwriting and deleting nodes on the restarted server.
TEST(ZkServerTest, NodesSurviveRestartOnTheSamePort) {
  ZkServer zk;
  ASSERT_TRUE(zk.Start().ok());
  ASSERT_TRUE(zk.Serving());
  const int port = zk.port();
  EXPECT_EQ(zk.ConnectString(), "127.0.0.1:" + std::to_string(port));

  // Neither /a nor /a/b was created before, so this also requires CreateNode to make the parents
  // of the path it is given.
  ASSERT_TRUE(zk.CreateNode("/a/b/c", "data").ok());
  ASSERT_TRUE(zk.CreateNode("/a/b/d", "").ok());
  auto children = zk.Children("/a/b");
  ASSERT_TRUE(children.ok()) << children.status();
  EXPECT_EQ(children->size(), 2u);

  zk.Stop();
  EXPECT_FALSE(zk.Serving());
  ASSERT_TRUE(zk.Start().ok());
  EXPECT_EQ(zk.port(), port);
  auto data = zk.GetData("/a/b/c");
  ASSERT_TRUE(data.ok()) << data.status();
  EXPECT_EQ(*data, "data");

  ASSERT_TRUE(zk.CreateNode("/a/b/c", "new").ok());  // existing node: new data
  EXPECT_EQ(*zk.GetData("/a/b/c"), "new");
  // /a still holds /a/b with its children c and d, so DeleteNode has to remove the whole subtree.
  // ZooKeeper itself refuses to delete a node that has children.
  ASSERT_TRUE(zk.DeleteNode("/a").ok());
  EXPECT_TRUE(absl::IsNotFound(zk.Children("/a").status()));
  EXPECT_TRUE(zk.DeleteNode("/a").ok());  // already gone
}

// Follows one node through a change of leader: written through the first leader's ensemble, read
// back after that leader is killed and another server has taken over, before the old leader
// returns.
TEST(ZkEnsembleTest, ElectsANewLeaderWhenTheLeaderIsKilled) {
  ZkEnsemble zk;
  // An ensemble that does not come up skips the test instead of failing it, with the status as the
  // reason.
  if (absl::Status st = zk.Start(); !st.ok()) GTEST_SKIP() << "no ensemble: " << st;
  const int leader = zk.Leader();
  ASSERT_GE(leader, 0);
  int followers = 0;
  // The comparison yields a bool and adds 0 or 1, so the sum is the number of followers. With one
  // leader, all the other servers must be following it.
  for (int i = 0; i < ZkEnsemble::kServers; ++i) followers += zk.Mode(i) == "follower";
  EXPECT_EQ(followers, ZkEnsemble::kServers - 1);
  // Written before the kill on purpose: reading it back later shows that the data outlives the
  // leader that was serving.
  ASSERT_TRUE(zk.Client().CreateNode("/ensemble/a", "v").ok());

  zk.Kill(leader);
  EXPECT_EQ(zk.Mode(leader), "");
  // The remaining servers need time to elect, so this polls until Leader() gives an index again; a
  // negative result means there is no leader yet. The bound of 30 seconds keeps a failed election
  // from hanging the test.
  ASSERT_TRUE(WaitUntil([&] { return zk.Leader() >= 0; }, std::chrono::seconds(30)));
  EXPECT_NE(zk.Leader(), leader);
  auto data = zk.Client().GetData("/ensemble/a");
  ASSERT_TRUE(data.ok()) << data.status();
  EXPECT_EQ(*data, "v");

  // The server comes back under the same index and must join as a follower, since a leader is
  // already in place. Its mode is read without a wait, so the test relies on StartServer returning
  // once the role is settled.
  ASSERT_TRUE(zk.StartServer(leader).ok());
  EXPECT_EQ(zk.Mode(leader), "follower");
}

// Shares one ZooKeeper server across the suite while each test starts its own DevServer, so
// recorded values, session ids and faults do not carry over between tests. The helpers build a
// stub for a running server, send one Transfer batch with a deadline, and make batches with
// predictable contents.
class DevServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    zk_ = new ZkServer;
    ASSERT_TRUE(zk_->Start().ok());
  }
  static void TearDownTestSuite() {
    delete zk_;
    zk_ = nullptr;
  }
  void SetUp() override { ASSERT_NE(zk_, nullptr); }

  // The stub keeps a reference to its channel, so the caller has nothing but the stub to hold.
  // DevServer must have been started before, because the address contains its port.
  static std::unique_ptr<telvar3::Transfer::Stub> TransferStub(const DevServer& dev) {
    return telvar3::Transfer::NewStub(
        grpc::CreateChannel(dev.Address(), grpc::InsecureChannelCredentials()));
  }
  static grpc::Status Send(telvar3::Transfer::Stub* stub, const telvar3::TransferRequest& req,
                           telvar3::TransferResponse* resp,
                           std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
    // A gRPC ClientContext serves a single call, so a new one is made here per send. The deadline
    // is a point in time, hence now plus the duration; without it a server that does not answer
    // would block the test.
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + deadline);
    return stub->Update(&ctx, req, resp);
  }
  // Value i carries timestamp 1700000000 + i: Batch(3) holds values 0, 1 and 2 with timestamps
  // ending in 0, 1 and 2. Tests that send several batches to one server must pass distinct session
  // ids, or the later ones count as repeats.
  static telvar3::TransferRequest Batch(int n, const std::string& session = "s-1") {
    telvar3::TransferRequest req;
    req.set_sessionid(session);
    for (int i = 0; i < n; ++i) {
      auto* mv = req.add_metricvalues();
      mv->set_metric("sys.test");
      mv->set_value(i);
      mv->set_timestamp(1700000000 + i);
    }
    return req;
  }

  static ZkServer* zk_;
};
ZkServer* DevServerTest::zk_ = nullptr;

// Follows a server through its whole life: its entries appear in both ZooKeeper directories and
// point at its port, a batch is answered and recorded, and stopping it takes the entries away
// again.
TEST_F(DevServerTest, RegistersRecordsAndRemovesItsNodes) {
  DevServer dev;
  DevServerOptions options;
  options.zk = zk_->ConnectString();
  options.transfer_dir = "/dev/transfer";
  options.heartbeat_dir = "/dev/heartbeat";
  ASSERT_TRUE(dev.Start(options).ok());
  for (const char* dir : {"/dev/transfer", "/dev/heartbeat"}) {
    SCOPED_TRACE(dir);
    auto children = zk_->Children(dir);
    ASSERT_TRUE(children.ok());
    // The entry's name is chosen by the server, so the test takes it from the listing. Requiring
    // exactly one child also keeps the index 0 below in range.
    ASSERT_EQ(children->size(), 1u);
    nimbara::dirsvc::NameNodeContent node;
    ASSERT_TRUE(node.ParseFromString(*zk_->GetData(std::string(dir) + "/" + (*children)[0])));
    EXPECT_EQ(node.ip(), "127.0.0.1");
    EXPECT_EQ(static_cast<int>(node.port()), dev.port());
  }

  auto stub = TransferStub(dev);
  telvar3::TransferResponse resp;
  ASSERT_TRUE(Send(stub.get(), Batch(3), &resp).ok());
  EXPECT_EQ(resp.total(), 3);
  EXPECT_EQ(resp.invalid(), 0);
  EXPECT_EQ(resp.sessionid(), "s-1");
  ASSERT_TRUE(dev.WaitForValues(3, std::chrono::seconds(10)).ok());
  const auto lines = dev.ReceivedLines();
  // The first value of the batch is 0, the protobuf default, and the line leaves the field out.
  // The third value is 2, so its line does show "Value".
  EXPECT_EQ(lines[0], R"({"Metric":"sys.test","Timestamp":1700000000})");
  EXPECT_EQ(lines[2], R"({"Metric":"sys.test","Value":2,"Timestamp":1700000002})");
  auto values = dev.ReceivedValues();
  ASSERT_TRUE(values.ok());
  EXPECT_EQ((*values)[1].value(), 1);

  dev.Stop();
  // The listing still succeeds and is empty: the entries are gone but the directories they were
  // registered under remain.
  EXPECT_TRUE(zk_->Children("/dev/transfer")->empty());
  EXPECT_TRUE(zk_->Children("/dev/heartbeat")->empty());
}

// Session d-2 is sent twice: once while the server is down, when the call fails, and once after it
// is back, when it must be recorded and not taken for a repeat. Together with d-1 from before the
// shutdown this makes two lines.
TEST_F(DevServerTest, GoesDownAndComesBackOnTheSamePort) {
  DevServer dev;
  ASSERT_TRUE(dev.Start().ok());
  const int port = dev.port();
  auto stub = TransferStub(dev);
  telvar3::TransferResponse resp;
  ASSERT_TRUE(Send(stub.get(), Batch(1, "d-1"), &resp).ok());
  ASSERT_TRUE(dev.Down().ok());
  EXPECT_EQ(Send(stub.get(), Batch(1, "d-2"), &resp).error_code(), grpc::StatusCode::UNAVAILABLE);
  ASSERT_TRUE(dev.Up().ok());
  EXPECT_EQ(dev.port(), port);
  // A fresh channel: the old one may sit in its reconnect backoff.
  grpc::Status st = Send(TransferStub(dev).get(), Batch(1, "d-2"), &resp);
  EXPECT_TRUE(st.ok()) << st.error_message();
  EXPECT_EQ(dev.ReceivedLines().size(), 2u);
}

// Uses two servers, since the faults are given as start options. A rate of 1 fails all Transfer
// calls, which makes the outcome certain rather than a matter of chance.
TEST_F(DevServerTest, FaultInjection) {
  DevServer failing;
  DevServerOptions fail_all;
  fail_all.fail_rate = 1;
  ASSERT_TRUE(failing.Start(fail_all).ok());
  telvar3::TransferResponse resp;
  EXPECT_EQ(Send(TransferStub(failing).get(), Batch(2), &resp).error_code(),
            grpc::StatusCode::UNAVAILABLE);
  EXPECT_TRUE(failing.ReceivedLines().empty());

  DevServer invalid;
  DevServerOptions all_invalid;
  all_invalid.invalid = true;
  ASSERT_TRUE(invalid.Start(all_invalid).ok());
  // Invalid values do not fail the call: the status is OK and the rejection shows in the
  // response's invalid count alone, here 2 of 2.
  ASSERT_TRUE(Send(TransferStub(invalid).get(), Batch(2), &resp).ok());
  EXPECT_EQ(resp.total(), 2);
  EXPECT_EQ(resp.invalid(), 2);
}

TEST_F(DevServerTest, RecordsEachSessionOnce) {
  DevServer dev;
  ASSERT_TRUE(dev.Start().ok());
  auto stub = TransferStub(dev);
  struct Call {
    const char* name;
    std::string session;
    int values;
    size_t want_lines;    // recorded so far
    size_t want_repeats;  // dropped so far
  };
  // The rows run in order against one server and the wanted counts accumulate. Lines go 3, 3, 3,
  // then 3 + 2 = 5, then 6 and 7; repeats stop at 2, because an empty session id is not treated as
  // one seen before. The third row shows that the id decides, not the contents.
  const Call calls[] = {
      {"first call", "s-1", 3, 3, 0},
      {"same session again", "s-1", 3, 3, 1},
      {"same session, other values", "s-1", 5, 3, 2},
      {"new session", "s-2", 2, 5, 2},
      {"no session id", "", 1, 6, 2},
      {"no session id again", "", 1, 7, 2},
  };
  for (const Call& c : calls) {
    SCOPED_TRACE(c.name);
    telvar3::TransferResponse resp;
    grpc::Status st = Send(stub.get(), Batch(c.values, c.session), &resp);
    ASSERT_TRUE(st.ok()) << st.error_message();
    // A repeat is answered as a success.
    EXPECT_EQ(resp.total(), c.values);
    EXPECT_EQ(resp.sessionid(), c.session);
    EXPECT_EQ(dev.ReceivedLines().size(), c.want_lines);
    EXPECT_EQ(dev.DroppedRepeats(), c.want_repeats);
  }

  // A failed call records nothing, so its session id is not taken: the
  // retry with the same id is recorded.
  ASSERT_TRUE(dev.SetFaults(0, 1).ok());
  telvar3::TransferResponse resp;
  EXPECT_EQ(Send(stub.get(), Batch(4, "s-3"), &resp).error_code(), grpc::StatusCode::UNAVAILABLE);
  ASSERT_TRUE(dev.SetFaults(0, 0).ok());
  ASSERT_TRUE(Send(stub.get(), Batch(4, "s-3"), &resp).ok());
  // The 7 lines from the table plus the 4 of the retried s-3 batch. The repeat count stays at 2,
  // which proves the retry was taken as new.
  EXPECT_EQ(dev.ReceivedLines().size(), 11u);
  EXPECT_EQ(dev.DroppedRepeats(), 2u);
}

TEST_F(DevServerTest, ListsEachCallInTheOrderOfItsValues) {
  auto dir = MakeTempDir("devserver-calls");
  ASSERT_TRUE(dir.ok()) << dir.status();
  const std::string calls_path = *dir + "/calls.jsonl";
  DevServer dev;
  DevServerOptions options;
  options.extra_args = {"--calls=" + calls_path};
  ASSERT_TRUE(dev.Start(options).ok());
  auto stub = TransferStub(dev);
  // Wall-clock milliseconds since the epoch, to be comparable with the "ms" field the server
  // writes from another process. A steady clock would not give the same scale.
  const auto ms = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  const int64_t before = ms();
  struct Call {
    std::string session;
    int values;
    std::string want;  // the line after its arrival time
  };
  // A repeat gets its own line, marked as such and with the number of values sent, although none
  // of them are recorded again.
  const Call calls[] = {
      {"s-1", 3, R"("repeat":false,"session":"s-1","values":3})"},
      {"s-1", 3, R"("repeat":true,"session":"s-1","values":3})"},
      {"s-2", 2, R"("repeat":false,"session":"s-2","values":2})"},
      {"", 1, R"("repeat":false,"session":"","values":1})"},
  };
  for (const Call& c : calls) {
    telvar3::TransferResponse resp;
    ASSERT_TRUE(Send(stub.get(), Batch(c.values, c.session), &resp).ok());
  }
  const int64_t after = ms();
  // A failed call is not taken, so it is not listed.
  ASSERT_TRUE(dev.SetFaults(0, 1).ok());
  telvar3::TransferResponse resp;
  EXPECT_FALSE(Send(stub.get(), Batch(4, "s-3"), &resp).ok());

  // The file is read without waiting, so the test relies on a call's line being written by the
  // time its answer arrives.
  std::ifstream in(calls_path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // Fatal on a mismatch, because the loop below uses the line's index to look up calls[i].
  ASSERT_EQ(lines.size(), std::size(calls));
  // Starting from the time before the first call lets one comparison check both the lower bound
  // and that arrival times do not go backwards.
  int64_t last = before;
  for (size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(lines[i]);
    const size_t comma = lines[i].find(',');
    ASSERT_EQ(lines[i].rfind(R"({"ms":)", 0), 0u);
    ASSERT_NE(comma, std::string::npos);
    // The prefix {"ms": is 6 characters long, so the number begins at offset 6 and ends at the
    // first comma. With a 13-digit time the comma is at 19 and substr(6, 13) yields the digits;
    // the text after the comma is compared as a whole.
    const int64_t at = std::stoll(lines[i].substr(6, comma - 6));
    EXPECT_GE(at, last);
    EXPECT_LE(at, after);
    last = at;
    EXPECT_EQ(lines[i].substr(comma + 1), calls[i].want);
  }
  // The values of the calls taken, 3 + 2 + 1, in their order.
  EXPECT_EQ(dev.ReceivedLines().size(), 6u);
  std::filesystem::remove_all(*dir);
}

TEST_F(DevServerTest, RecordsBeforeAnsweringLate) {
  DevServer dev;
  DevServerOptions slow;
  slow.delay_ms = 30000;
  ASSERT_TRUE(dev.Start(slow).ok());
  auto stub = TransferStub(dev);
  telvar3::TransferResponse resp;
  // The caller gives up long before the answer, yet the values are taken,
  // and taken before the answer is due.
  EXPECT_EQ(
      Send(stub.get(), Batch(2, "late-1"), &resp, std::chrono::milliseconds(200)).error_code(),
      grpc::StatusCode::DEADLINE_EXCEEDED);
  // The 15 second limit is well under the 30 second delay, so values seen in time cannot have
  // waited for the answer. It also makes sure the first call is recorded before the retry is sent.
  ASSERT_TRUE(dev.WaitForValues(2, std::chrono::seconds(15)).ok());
  // Its retry with the same id is a repeat, however late the answer.
  EXPECT_EQ(
      Send(stub.get(), Batch(2, "late-1"), &resp, std::chrono::milliseconds(200)).error_code(),
      grpc::StatusCode::DEADLINE_EXCEEDED);
  // Clears the delay so that the next call can finish; at 30 seconds it would run past the default
  // deadline of 10 seconds in Send.
  ASSERT_TRUE(dev.SetFaults(0, 0).ok());
  grpc::Status st = Send(stub.get(), Batch(2, "late-1"), &resp);
  ASSERT_TRUE(st.ok()) << st.error_message();
  EXPECT_EQ(resp.total(), 2);
  EXPECT_EQ(dev.ReceivedLines().size(), 2u);
  // Three calls used late-1: the first recorded its 2 values, the second and third were dropped as
  // repeats.
  EXPECT_EQ(dev.DroppedRepeats(), 2u);
}

TEST_F(DevServerTest, FaultsChangeAtRunTime) {
  DevServer dev;
  DevServerOptions failing;
  failing.fail_rate = 1;
  ASSERT_TRUE(dev.Start(failing).ok());
  auto stub = TransferStub(dev);
  telvar3::TransferResponse resp;
  struct Step {
    const char* name;
    int delay_ms;
    double fail_rate;
    grpc::StatusCode want;
  };
  // The delay of 3000 ms is three times the 1000 ms deadline used below, so a slow step ends in
  // DEADLINE_EXCEEDED. The repeated row checks that SetFaults still returns success when the new
  // values equal the old ones.
  const Step steps[] = {
      {"healed", 0, 0, grpc::StatusCode::OK},
      {"failing again", 0, 1, grpc::StatusCode::UNAVAILABLE},
      {"slow", 3000, 0, grpc::StatusCode::DEADLINE_EXCEEDED},
      {"same values written again", 3000, 0, grpc::StatusCode::DEADLINE_EXCEEDED},
      {"fast", 0, 0, grpc::StatusCode::OK},
  };
  int session = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    ASSERT_TRUE(dev.SetFaults(s.delay_ms, s.fail_rate).ok());
    // A new session id per step, f-1 to f-5, keeps the repeat handling out of the results.
    EXPECT_EQ(Send(stub.get(), Batch(1, "f-" + std::to_string(++session)), &resp,
                   std::chrono::milliseconds(1000))
                  .error_code(),
              s.want);
  }
  // Values out of range must be refused: a delay below 0 and a failure share above 1.
  EXPECT_FALSE(dev.SetFaults(-1, 0).ok());
  EXPECT_FALSE(dev.SetFaults(0, 1.5).ok());

  // Without the control file the flags' values are back: calls fail again.
  std::filesystem::remove(dev.control_path());
  bool failed = false;
  // Removing the file gives no confirmation as SetFaults does, so the test sends calls until one
  // fails. Up to 100 tries with 50 ms pauses give the server about 5 seconds to notice.
  for (int i = 0; i < 100 && !failed; ++i) {
    failed = Send(stub.get(), Batch(1, "r-" + std::to_string(i)), &resp).error_code() ==
             grpc::StatusCode::UNAVAILABLE;
    if (!failed) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(failed);
}

// The file is keyed by method name and covers two of the four methods called here. The other two
// must still succeed and answer with fields taken from the request.
TEST_F(DevServerTest, AnswersHeartbeatMethodsFromItsFile) {
  DevServer dev;
  const std::string answers = ::testing::TempDir() + "/devserver-answers.json";
  {
    // The enclosing block closes the stream, which flushes the text to disk before the server is
    // started with this file.
    std::ofstream out(answers);
    out << R"({"MonitorItems": {"MonitorProcesses": [{"ProcessName": "sshd", "ProcessType": 1}],
                                "MonitorPorts": [22]},
               "KernelLogConf": {"KlogConfs": [{"Id": 7, "Name": "oom", "Content": "Out of memory"}]}})";
  }
  DevServerOptions options;
  options.answers_file = answers;
  ASSERT_TRUE(dev.Start(options).ok());
  auto stub = telvar3::HeartBeater::NewStub(
      grpc::CreateChannel(dev.Address(), grpc::InsecureChannelCredentials()));
  {
    grpc::ClientContext ctx;
    telvar3::HeartbeatAliveRequest req;
    req.set_ip("10.0.0.1");
    req.set_count(5);
    telvar3::HeartbeatAliveResponse resp;
    ASSERT_TRUE(stub->HeartbeatAlive(&ctx, req, &resp).ok());
    // HeartbeatAlive has no entry in the answers file; the address and count come back from the
    // request.
    EXPECT_EQ(resp.ip(), "10.0.0.1");
    EXPECT_EQ(resp.count(), 5);
  }
  {
    grpc::ClientContext ctx;
    telvar3::MonitorItemsRequest req;
    req.set_sessionid("m-1");
    telvar3::MonitorItemsResponse resp;
    ASSERT_TRUE(stub->MonitorItems(&ctx, req, &resp).ok());
    ASSERT_EQ(resp.monitorprocesses_size(), 1);
    EXPECT_EQ(resp.monitorprocesses(0).processname(), "sshd");
    EXPECT_EQ(resp.monitorports(0), 22u);
    // The session id is not in the file's entry, so the server must add it from the request to the
    // configured answer.
    EXPECT_EQ(resp.sessionid(), "m-1");
  }
  {
    grpc::ClientContext ctx;
    telvar3::KernelLogConfRequest req;
    telvar3::KernelLogConfResponse resp;
    ASSERT_TRUE(stub->KernelLogConf(&ctx, req, &resp).ok());
    ASSERT_EQ(resp.klogconfs_size(), 1);
    EXPECT_EQ(resp.klogconfs(0).content(), "Out of memory");
  }
  {
    grpc::ClientContext ctx;
    telvar3::ReportVersionRequest req;
    req.set_sessionid("v-1");
    telvar3::ReportVersionResponse resp;
    ASSERT_TRUE(stub->ReportVersion(&ctx, req, &resp).ok());
    // Also a method without an entry in the file: the call succeeds and returns the request's
    // session id.
    EXPECT_EQ(resp.sessionid(), "v-1");
  }
}

}  // namespace
}  // namespace agent::testing
