// Fuzz target for the decoding of the bare-metal routes' bodies
// (DecodeMiniHostBody): the body of "/upload" into a transfer request, of
// "/heartbeat" into an alive request and of "/process" into a monitored
// items request ("/klog" and "/host" read no body). The calls the routes
// make afterwards go over the network and are not fuzzed. Whatever decodes
// must be a message protobuf can serialise (valid UTF-8 strings) that parses
// back equal; a body that is not JSON fails every decoding with the same
// text, any failure has a text.
#include <google/protobuf/util/message_differencer.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "http/bare_metal_codec.h"
#include "http/push_decode.h"
#include "telvar3.pb.h"

namespace agent::http {
namespace {

// The decoding of `body` into a `Msg`: its failure text, or nothing.
template <typename Msg>
std::optional<std::string> CheckDecode(std::string_view body) {
  Msg m;
  std::optional<std::string> bad = DecodeMiniHostBody(body, &m);
  if (bad) {
    FUZZ_CHECK(!bad->empty(), "a failure without a text");
    return bad;
  }
  std::string wire;
  FUZZ_CHECK(m.SerializeToString(&wire), m.ShortDebugString());
  Msg back;
  FUZZ_CHECK(back.ParseFromString(wire), m.ShortDebugString());
  FUZZ_CHECK(google::protobuf::util::MessageDifferencer::Equals(m, back), m.ShortDebugString());
  return std::nullopt;
}

}  // namespace
}  // namespace agent::http

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  agent::fuzz::QuietLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace agent::http;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  std::optional<std::string> upload = CheckDecode<telvar3::TransferRequest>(body);
  std::optional<std::string> alive = CheckDecode<telvar3::HeartbeatAliveRequest>(body);
  std::optional<std::string> items = CheckDecode<telvar3::MonitorItemsRequest>(body);
  DecodeProblem problem;
  if (!ParsePushBody(body, &problem)) {
    FUZZ_CHECK(upload == problem.text && alive == problem.text && items == problem.text,
               problem.text);
  }
  return 0;
}
