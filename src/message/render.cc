#include "message/render.h"

namespace agent::message {

std::string ToJson(const google::protobuf::Message& msg) {
  // Filled in with the wire-protocol work.
  (void)msg;
  return "{}";
}

std::string ToText(const google::protobuf::Message& msg) {
  return msg.ShortDebugString();
}

}  // namespace agent::message
