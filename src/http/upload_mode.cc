// Upload mode: one POST of the -d text to the local agent's "/api/update".
#include "http/upload_mode.h"

#include <cstdio>
#include <cstdlib>

#include "common/http_client.h"
#include "config/config.h"

namespace agent::http {
namespace {

int End(int status) {
  std::fflush(nullptr);
  return status;
}

}  // namespace

int RunUpload(const std::string& data) {
  if (data.size() < 32) {
    std::printf("invalid input %s\n", data.c_str());
    return End(1);
  }
  const int port = static_cast<int>(config::Config()->Http.ListenPort);
  // The agent answers within its transfer time-out; the client waits as
  // long as that takes.
  absl::StatusOr<httpc::Response> res =
      httpc::Call("127.0.0.1", port, "POST", "/api/update", data, "application/json");
  if (!res.ok()) {
    std::printf("error: Post \"http://127.0.0.1:%d/api/update\": %s\n", port,
                std::string(res.status().message()).c_str());
    return End(1);
  }
  if (res->status == 200) {
    std::printf("success\n");
    return End(0);
  }
  std::printf("error: %s\n", res->body.c_str());
  return End(1);
}

}  // namespace agent::http
