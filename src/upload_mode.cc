// Upload mode: one POST of the -d text to the local agent's "/api/update".
#include "upload_mode.h"

#include <cstdio>
#include <cstdlib>

#include <httplib.h>

#include "config/config.h"

namespace agent {
namespace {

// The agent answers within its transfer time-out; the client itself waits
// as long as that takes.
constexpr time_t kNoTimeoutSeconds = 365L * 24 * 3600;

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
  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(kNoTimeoutSeconds, 0);
  client.set_read_timeout(kNoTimeoutSeconds, 0);
  client.set_write_timeout(kNoTimeoutSeconds, 0);
  httplib::Result res = client.Post("/api/update", data, "application/json");
  if (!res) {
    std::printf("error: Post \"http://127.0.0.1:%d/api/update\": %s\n", port,
                httplib::to_string(res.error()).c_str());
    return End(1);
  }
  if (res->status == 200) {
    std::printf("success\n");
    return End(0);
  }
  std::printf("error: %s\n", res->body.c_str());
  return End(1);
}

}  // namespace agent
