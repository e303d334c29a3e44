// Fuzz target for the decoding of pushed bodies ("/api/update",
// "/api/upload"): ParsePushBody, then DecodeArray into numeric and text
// values and DecodeMessage into a transfer request. Whatever decodes must be
// a message protobuf can serialise (valid UTF-8 strings) that parses back
// equal; a reported problem names a field only for a type mismatch.
#include <google/protobuf/util/message_differencer.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "http/push_decode.h"
#include "telvar3.pb.h"

namespace agent::http {
namespace {

template <typename Msg>
void CheckSerialises(const Msg& m) {
  std::string wire;
  FUZZ_CHECK(m.SerializeToString(&wire), m.ShortDebugString());
  Msg back;
  FUZZ_CHECK(back.ParseFromString(wire), m.ShortDebugString());
  FUZZ_CHECK(google::protobuf::util::MessageDifferencer::Equals(m, back), m.ShortDebugString());
}

void CheckProblem(const std::optional<DecodeProblem>& p) {
  if (!p) return;
  FUZZ_CHECK(!p->syntax, p->text);
  FUZZ_CHECK(!p->text.empty(), "empty problem text");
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
  DecodeProblem problem;
  std::optional<PushJson> doc = ParsePushBody(body, &problem);
  if (!doc) {
    FUZZ_CHECK(problem.syntax && !problem.text.empty(), "parse failure without a text");
    return 0;
  }
  google::protobuf::RepeatedPtrField<telvar3::TransferRequest_MetricValue> numbers;
  CheckProblem(DecodeArray(*doc, &numbers));
  for (const auto& v : numbers) CheckSerialises(v);
  google::protobuf::RepeatedPtrField<telvar3::TransferStringRequest_MetricValue> strings;
  CheckProblem(DecodeArray(*doc, &strings));
  for (const auto& v : strings) CheckSerialises(v);
  telvar3::TransferRequest req;
  CheckProblem(DecodeMessage(*doc, &req));
  CheckSerialises(req);
  return 0;
}
