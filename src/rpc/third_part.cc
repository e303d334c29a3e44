/*
 * Both entry points pass the caller's request to one shared routine, Upload, with a constant Path
 * that selects address source, log tag, counters and result keys. Upload fills the result map as
 * it goes: count and SessionId first, an early return for an empty request, then address, dial,
 * token check, blocking call and the split into valid and invalid points. Failures after the empty
 * check leave through Fail, which sets status and Message together. The request is modified in
 * place, so two threads must not pass the same one at once.
 */
#include "rpc/third_part.h"

#include <grpcpp/client_context.h>

#include <chrono>
#include <string>
#include <utility>

#include "absl/strings/str_format.h"
#include "common/atomic_max.h"
#include "config/config.h"
#include "define/counters.h"
#include "message/render.h"
#include "rpc/grpc_cache.h"
#include "rpc/grpc_runtime.h"
#include "rpc/grpc_status.h"
#include "rpc/transfer.h"
#include "rpc/uuid.h"
#include "telvar3.grpc.pb.h"
#include "zorvik/log/logger.h"
#include "zorvik/utils/nameservice/name_container.h"

namespace agent::rpc {

namespace {

constexpr char kNoAddr[] = "get transfer addr from zk failed";
constexpr char kNoToken[] = "Third part request token is empty";

// What differs between the ordinary and the gray path.
struct Path {
  const char* op;             // log tag
  const char* session_key;    // "SessionId" or "SessionID"
  // Also decides which of Valid and Invalid is preset to 0, whether an empty request gets a
  // Message, and whose total the all-invalid message quotes.
  bool ret_codes;             // whether RetCode is set
  bool use_transfer_addr;     // transfer.addr before the name service
  const char* service;        // name-service node
  const char* no_addr_error;  // error returned without an address
  std::atomic<int64_t>* success;
  std::atomic<int64_t>* current_latency;
  std::atomic<int64_t>* max_latency;
  std::atomic<int64_t>* invalid_points;
};

const Path kMain{"ThirdPartUpdate",
                 "SessionId",
                 true,
                 true,
                 "transferns",
                 kNoAddr,
                 &counters::ThirdPartSuccessNum,
                 &counters::ThirdPartCurrentLatency,
                 &counters::ThirdPartMaxLatency,
                 &counters::ThirdPartInvalidPoints};
const Path kGray{"ThirdPartGaryUpload",
                 "SessionID",
                 false,
                 false,
                 "transfergray",
                 "get UpdateGary addr from zk failed",
                 &counters::ThirdPartGraySuccessNum,
                 &counters::ThirdPartGrayCurrentLatency,
                 &counters::ThirdPartGrayMaxLatency,
                 &counters::ThirdPartGrayInvalidPoints};

// Records a failure in the map and hands back the status.
UploadOutcome Fail(const Path& p, UploadOutcome out, absl::Status status,
                   const std::string& message, int64_t code) {
  // The map arrives with Total and SessionId already in it, so a failed upload still reports them.
  // On the gray path code is dropped.
  out.result["Message"] = message;
  if (p.ret_codes) out.result["RetCode"] = code;
  out.status = std::move(status);
  return out;
}

// The request on one line in text format, without its token.
std::string RequestText(telvar3::TransferRequest& req) {
  // The token is moved out and back instead of copying the request, so req lacks it while ToText
  // runs; it has to be restored before the call is made.
  std::string token = std::move(*req.mutable_token());
  req.clear_token();
  std::string text = message::ToText(req);
  req.set_token(std::move(token));
  return text;
}

UploadOutcome Upload(const Path& p, telvar3::TransferRequest& req, int retry) {
  const int64_t total = req.metricvalues_size();
  UploadOutcome out;
  out.result["Total"] = total;
  if (p.ret_codes) {
    out.result["Valid"] = 0;
  } else {
    out.result["Invalid"] = 0;
  }
  // Read before an empty id is replaced further down; moved after that step, the map would show
  // the generated id.
  out.result[p.session_key] = req.sessionid();
  // An empty request ends with an OK status and no network use; a caller on the ordinary path can
  // tell by RetCode, one on the gray path by Total 0.
  if (total == 0) {
    if (p.ret_codes) {
      out.result["Message"] = "empty point";
      out.result["RetCode"] = kRetEmptyPoint;
    }
    return out;
  }

  auto cfg = config::Config();
  std::string addr;
  if (p.use_transfer_addr && !cfg->Transfer.Addr.empty()) {
    addr = cfg->Transfer.Addr;
  } else {
    auto [ip, port] = nameservice::GetInstance(p.service);
    if (ip.empty() || port == 0) {
      ERROR(absl::StrFormat("[grpc][%s] get transfer addr from zk failed%s", p.op,
                            p.ret_codes ? ":" : ""));
      // Message is kNoAddr on both paths while the status carries the path's own text, so on the
      // gray path the two differ.
      return Fail(p, std::move(out), absl::UnavailableError(p.no_addr_error), kNoAddr,
                  kRetNoTransferAddr);
    }
    addr = nameservice::JoinHostPort(ip, port);
  }

  auto channel = DialPlain(addr, /*ignore_proxy=*/false);
  if (!channel.ok()) {
    std::string text(channel.status().message());
    ERRORF("[grpc][%s] connection to transfer %s failed: %s", p.op, addr.c_str(), text.c_str());
    return Fail(p, std::move(out), channel.status(), text, kRetDialFailed);
  }

  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(cfg->Transfer.Timeout));
  if (req.ip().empty()) req.set_ip(cfg->Ip);
  if (req.sessionid().empty()) req.set_sessionid(NewUUID());
  // Checked after the dial, so when the dial fails and the token is empty too, the caller gets
  // kRetDialFailed. By now ip and sessionid have been filled in and stay so in the caller's req.
  if (req.token().empty()) {
    ERRORF("[grpc][%s] Third part request token is empty", p.op);
    return Fail(p, std::move(out), absl::InvalidArgumentError(kNoToken), kNoToken, kRetEmptyToken);
  }
  if (retry == 0) {
    INFOF("[grpc][%s] request to transfer: %s,body: %s", p.op, addr.c_str(),
          RequestText(req).c_str());
  }

  telvar3::TransferResponse resp;
  auto stub = telvar3::Transfer::NewStub(*channel);
  grpc::Status s;
  {
    CallInFlight in_flight;
    s = stub->Update(&ctx, req, &resp);
  }
  if (!s.ok()) {
    absl::Status err = FromGrpc(s);
    std::string text(err.message());
    ERRORF("[grpc][%s] sender to transfer: %s failed: %s", p.op, addr.c_str(), text.c_str());
    return Fail(p, std::move(out), err, text, kRetCallFailed);
  }
  // Adds all points sent, those the service finds invalid included: 10 sent with 3 invalid adds 10
  // here while Valid becomes 7.
  p.success->fetch_add(total, std::memory_order_relaxed);
  p.current_latency->store(resp.latency(), std::memory_order_relaxed);
  RaiseMax(*p.max_latency, resp.latency());
  INFOF("[grpc][%s] response from transfer: %s,body: %s", p.op, addr.c_str(),
        ResponseJson(resp.total(), resp.invalid(), resp.latency(), resp.message(), resp.sessionid())
            .c_str());

  const int64_t invalid = resp.invalid();
  if (invalid < 1) {
    out.result["Valid"] = total;
    return out;
  }
  // A store, not a sum: it holds the count from an upload that had invalid points, and a fully
  // valid upload leaves it alone.
  p.invalid_points->store(invalid, std::memory_order_relaxed);
  out.result["Invalid"] = invalid;
  // 5 invalid of 5 is an error although the call itself worked; 4 of 5 falls through to an OK
  // status with Valid 1 and a Message.
  if (invalid == total) {
    // The ordinary path reports the request's own count, the gray one the
    // service's.
    std::string message = absl::StrFormat("points total:%d,invalid num:%d",
                                          p.ret_codes ? total : resp.total(), invalid);
    return Fail(p, std::move(out), absl::InvalidArgumentError(message), message, kRetAllInvalid);
  }
  out.result["Valid"] = total - invalid;
  out.result["Message"] = absl::StrFormat("points total:%d,invalid num:%d", resp.total(), invalid);
  return out;
}

}  // namespace

UploadOutcome ThirdPartUpload(telvar3::TransferRequest& req, int retry) {
  return Upload(kMain, req, retry);
}

UploadOutcome ThirdPartGaryUpload(telvar3::TransferRequest& req, int retry) {
  return Upload(kGray, req, retry);
}

}  // namespace agent::rpc
