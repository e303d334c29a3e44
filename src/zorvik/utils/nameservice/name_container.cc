#include "zorvik/utils/nameservice/name_container.h"

#include "absl/status/status.h"

namespace agent::nameservice {

// Placeholders until the name service lands.
absl::StatusOr<std::pair<std::string, uint32_t>> GetName(const std::string&) {
  return absl::NotFoundError("shortname to zk node empty");
}
std::pair<std::string, uint32_t> GetInstance(const std::string&) { return {"", 0}; }
absl::StatusOr<std::vector<NameNodeContent>> GetNameBatch(const std::string&) {
  return absl::NotFoundError("shortname to zk node empty");
}
absl::StatusOr<std::set<std::string>> GetAllServiceAddr(const std::string&) {
  return absl::NotFoundError("shortname to zk node empty");
}
void SetNameBatch(const std::string&, const std::vector<std::string>&,
                  const std::vector<NameNodeContent>&) {}

}  // namespace agent::nameservice
