// Fuzz target for the data of a name-service node: nameservice::ParseNode
// (the decoding FetchZkName applies to each ZooKeeper child) on arbitrary
// bytes, and a record it accepts stored in and read back from the name
// container beside a well-formed node.
#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "fuzz_support.h"
#include "zorvik/utils/nameservice/name_container.h"
#include "zorvik/utils/nameservice/name_fetch.h"

namespace agent::nameservice {
namespace {

using fuzz::Hex;

constexpr char kShortName[] = "transferns";

std::string Addr(const std::string& ip, uint32_t port) {
  const bool v6 = ip.find(':') != std::string::npos && ip.front() != '[';
  return (v6 ? "[" + ip + "]" : ip) + ":" + std::to_string(port);
}

void Check(const std::string& data) {
  NameNodeContent rec;
  absl::Status st = ParseNode(data, &rec);
  if (!st.ok()) {
    FUZZ_CHECK(!st.message().empty(), Hex(data));
    return;
  }
  // Only records a caller can dial are accepted.
  FUZZ_CHECK(rec.IsInitialized(), Hex(data));
  FUZZ_CHECK(!rec.ip().empty(), Hex(data));
  FUZZ_CHECK(rec.port() >= 1 && rec.port() <= 65535, Hex(data));
  // A record that decodes serializes to bytes that decode to it again.
  NameNodeContent again;
  FUZZ_CHECK(again.ParseFromString(rec.SerializeAsString()), Hex(data));
  FUZZ_CHECK(again.SerializeAsString() == rec.SerializeAsString(), Hex(data));

  NameNodeContent other;
  other.set_ip("127.0.0.1");
  other.set_port(7070);
  const std::vector<std::string> paths = {"/dirsvc/transfer/n0", "/dirsvc/transfer/n1"};
  SetNameBatch(kShortName, paths, {rec, other});

  absl::StatusOr<std::vector<NameNodeContent>> batch = GetNameBatch(kShortName);
  FUZZ_CHECK(batch.ok() && batch->size() == 2, Hex(data));
  FUZZ_CHECK((*batch)[0].SerializeAsString() == rec.SerializeAsString(), Hex(data));

  absl::StatusOr<std::set<std::string>> addrs = GetAllServiceAddr(kShortName);
  FUZZ_CHECK(addrs.ok(), Hex(data));
  FUZZ_CHECK(addrs->count(Addr(rec.ip(), rec.port())) == 1, Hex(data));
  FUZZ_CHECK(addrs->count("127.0.0.1:7070") == 1, Hex(data));

  for (int i = 0; i < 4; ++i) {
    absl::StatusOr<std::pair<std::string, uint32_t>> one = GetName(kShortName);
    FUZZ_CHECK(one.ok(), Hex(data));
    const bool first = one->first == rec.ip() && one->second == rec.port();
    const bool second = one->first == "127.0.0.1" && one->second == 7070;
    FUZZ_CHECK(first || second, Hex(data));
  }
  const std::string text = NameContainerString();
  FUZZ_CHECK(text.find(paths[0] + ":{" + rec.ip() + " " + std::to_string(rec.port()) + "}") !=
                 std::string::npos,
             Hex(text));
  ResetNameContainerForTest();
}

}  // namespace
}  // namespace agent::nameservice

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  agent::fuzz::QuietLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  agent::fuzz::TrimLogs();
  agent::nameservice::Check(std::string(reinterpret_cast<const char*>(data), size));
  return 0;
}
