/*
 * Turns a grpc::Status into an absl::Status with the same code, putting the code's name and the
 * server's message into one text.
 */
#include "rpc/grpc_status.h"

#include <string>

namespace agent::rpc {
namespace {

const char* CodeName(grpc::StatusCode code) {
  switch (code) {
    case grpc::OK:
      return "OK";
    case grpc::CANCELLED:
      // The names follow the spelling of gRPC for Go, so this one has a single l.
      return "Canceled";
    case grpc::UNKNOWN:
      return "Unknown";
    case grpc::INVALID_ARGUMENT:
      return "InvalidArgument";
    case grpc::DEADLINE_EXCEEDED:
      return "DeadlineExceeded";
    case grpc::NOT_FOUND:
      return "NotFound";
    case grpc::ALREADY_EXISTS:
      return "AlreadyExists";
    case grpc::PERMISSION_DENIED:
      return "PermissionDenied";
    case grpc::RESOURCE_EXHAUSTED:
      return "ResourceExhausted";
    case grpc::FAILED_PRECONDITION:
      return "FailedPrecondition";
    case grpc::ABORTED:
      return "Aborted";
    case grpc::OUT_OF_RANGE:
      return "OutOfRange";
    case grpc::UNIMPLEMENTED:
      return "Unimplemented";
    case grpc::INTERNAL:
      return "Internal";
    case grpc::UNAVAILABLE:
      return "Unavailable";
    case grpc::DATA_LOSS:
      return "DataLoss";
    case grpc::UNAUTHENTICATED:
      return "Unauthenticated";
    default:
      return "Unknown";
  }
}

}  // namespace

absl::Status FromGrpc(const grpc::Status& s) {
  std::string text =
      std::string("rpc error: code = ") + CodeName(s.error_code()) + " desc = " + s.error_message();
  // The cast works because both enums use the same canonical numbers, for example 14 for
  // unavailable. For OK, absl::Status drops the text.
  return absl::Status(static_cast<absl::StatusCode>(s.error_code()), text);
}

}  // namespace agent::rpc
