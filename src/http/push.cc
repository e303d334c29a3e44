/*
 * Turns pushed bodies into transfer calls and their outcome into an Answer. UpdateAnswer decodes
 * an array as numbers and, if a text value stands in the way, decodes it again as text;
 * UploadAnswer decodes one request and checks it value by value. Checks come before the first rpc
 * call, so a refused body forwards nothing. The main transfer goes first and its failure ends the
 * request; numbers and uploads then go to the gray transfer when Transfer.Gray is not empty, so a
 * 400 from that step follows a main call that succeeded.
 */
#include "http/push.h"

#include <re2/re2.h>

#include <string>
#include <vector>

#include "common/json.h"
#include "config/config.h"
#include "define/counters.h"
#include "http/push_decode.h"
#include "http/stats.h"
#include "http/upload_check.h"
#include "rpc/third_part.h"
#include "rpc/transfer.h"
#include "telvar3.pb.h"
#include "zorvik/log/logger.h"

namespace agent::http {
namespace {

using StringValue = telvar3::TransferStringRequest_MetricValue;

// Longest body text a log line carries; longer bodies are cut and marked.
constexpr size_t kLoggedBodyMax = 4096;

std::string LoggedBody(std::string_view body) {
  // A body of exactly 4096 bytes is logged whole; one of 4097 becomes its first 4096 bytes plus
  // the three dots.
  if (body.size() <= kLoggedBodyMax) return std::string(body);
  return std::string(body.substr(0, kLoggedBodyMax)) + "...";
}

Answer Text(int status, std::string body) { return Answer{status, kText, std::move(body)}; }

template <typename Values>
std::optional<Answer> CheckMetricAndEndpoint(const Values& values) {
  for (const auto& v : values) {
    // One value without a metric or endpoint refuses the whole batch. An empty batch passes, so
    // "[]" or "null" still reaches the transfer call with no values.
    if (v.metric().empty() || v.endpoint().empty()) {
      return Text(400, "metric and endpoint is null");
    }
  }
  return std::nullopt;
}

Answer ForwardStrings(const google::protobuf::RepeatedPtrField<StringValue>& values) {
  if (auto bad = CheckMetricAndEndpoint(values)) return *bad;
  std::vector<StringValue> copy(values.begin(), values.end());
  absl::Status s = rpc::StringUpdate(copy);
  if (!s.ok()) return Text(400, std::string(s.message()));
  return Text(200, "success");
}

Answer ForwardNumbers(rpc::MetricBatch& values) {
  if (auto bad = CheckMetricAndEndpoint(values)) return *bad;
  absl::Status s = rpc::Update(values, 0);
  if (!s.ok()) return Text(400, std::string(s.message()));
  if (!config::Config()->Transfer.Gray.empty()) {
    s = rpc::UpdateGary(values);
    if (!s.ok()) return Text(400, std::string(s.message()));
  }
  return Text(200, "success");
}

Answer Json(int status, const nlohmann::ordered_json& record) {
  return Answer{status, kJson, json::Dump(record)};
}

Answer JsonMap(int status, const rpc::ResultMap& record) {
  return Answer{status, kJson, json::Dump(record)};
}

}  // namespace

Answer UpdateAnswer(std::string_view body) {
  DecodeProblem problem;
  std::optional<PushJson> doc = ParsePushBody(body, &problem);
  std::optional<DecodeProblem> first;
  rpc::MetricBatch numbers;
  if (doc) {
    first = DecodeArray(*doc, &numbers);
  } else {
    first = problem;
  }
  if (!first) return ForwardNumbers(numbers);

  // A syntax problem fails this test, so doc holds a document wherever it is dereferenced below.
  if (IsStringInValue(*first)) {
    google::protobuf::RepeatedPtrField<StringValue> strings;
    // The second pass starts from the same document with an empty list, because the first has
    // already filled numbers in part. In a batch that mixes text and numbers, the first pass stops
    // at the text and this one at the number, whichever comes first in the array.
    if (!DecodeArray(*doc, &strings)) return ForwardStrings(strings);
    ERROR("[http][Update] value type is not unique", LoggedBody(body));
    return Text(400, "value type is not unique,valid is float64 or string");
  }
  ERROR("[http][Update] value type is not int64 or string", LoggedBody(body));
  return Text(400, "value type is not float64 or string");
}

Answer UploadAnswer(std::string_view body) {
  DecodeProblem problem;
  std::optional<PushJson> doc = ParsePushBody(body, &problem);
  telvar3::TransferRequest req;
  // Either way bad ends up empty only when the body both parsed and decoded.
  std::optional<DecodeProblem> bad = doc ? DecodeMessage(*doc, &req) : problem;
  if (bad) {
    counters::ThirdPartFailedNum.fetch_add(1, std::memory_order_relaxed);
    ERRORF("[http][Upload] Invalid data Format: %s", bad->text.c_str());
    nlohmann::ordered_json record;
    record["Message"] = "Invalid data Format";
    record["RetCode"] = kRetInvalidFormat;
    return Json(400, record);
  }

  nlohmann::ordered_json record;
  // The record keeps insertion order, so answers list Total and SessionId before Message and
  // RetCode. Total counts null elements too, since each one adds an empty message.
  record["Total"] = req.metricvalues_size();
  record["SessionId"] = req.sessionid();
  for (const auto& v : req.metricvalues()) {
    // The first failing value decides the answer; its pair holds the return code, then the
    // message.
    if (auto failed = CheckUploadValue(v)) {
      counters::ThirdPartFailedNum.fetch_add(1, std::memory_order_relaxed);
      record["Message"] = failed->second;
      record["RetCode"] = failed->first;
      return Json(400, record);
    }
  }

  rpc::UploadOutcome main = rpc::ThirdPartUpload(req, 0);
  if (!main.status.ok()) {
    counters::ThirdPartFailedNum.fetch_add(1, std::memory_order_relaxed);
    // A failed upload answers with the result map of the rpc call in place of the record built
    // here.
    return JsonMap(400, main.result);
  }
  if (!config::Config()->Transfer.Gray.empty()) {
    rpc::UploadOutcome gray = rpc::ThirdPartGaryUpload(req, 0);
    if (!gray.status.ok()) {
      counters::ThirdPartGrayFailedNum.fetch_add(1, std::memory_order_relaxed);
      return JsonMap(400, gray.result);
    }
  }
  record["Message"] = "ok";
  record["RetCode"] = kRetOk;
  return Json(200, record);
}

}  // namespace agent::http
