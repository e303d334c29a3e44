// Process-wide cache of service names resolved through ZooKeeper: for each
// short name ("transferns", "heartbeatns", "transfergray") the current node
// records. Lookups take the reader lock, updates the writer lock; safe from
// any thread.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "absl/status/statusor.h"
#include "name_node.pb.h"

namespace agent::nameservice {

using NameNodeContent = nimbara::dirsvc::NameNodeContent;

// (ip, port) of one node chosen uniformly at random among the current nodes.
absl::StatusOr<std::pair<std::string, uint32_t>> GetName(const std::string& short_name);

// GetName, logging the error; ("", 0) when there is none.
std::pair<std::string, uint32_t> GetInstance(const std::string& short_name);

// "host:port", with an IPv6 address in brackets ("[::1]:8433") so that a
// dialler can tell the port from the address.
std::string JoinHostPort(const std::string& host, uint32_t port);

// Copies of every current node's record, in list order.
absl::StatusOr<std::vector<NameNodeContent>> GetNameBatch(const std::string& short_name);

// "ip:port" of every current node; empty with the error of GetNameBatch.
absl::StatusOr<std::set<std::string>> GetAllServiceAddr(const std::string& short_name);

// Replaces the short name's list (see the name service documentation).
void SetNameBatch(const std::string& short_name, const std::vector<std::string>& paths,
                  const std::vector<NameNodeContent>& records);

}  // namespace agent::nameservice

namespace agent::nameservice {

// The container as one line for debug logs:
// "{map[<path>:{ip port} ...] map[<short name>:[<paths>] ...]}".
std::string NameContainerString();

// Empties the container.
void ResetNameContainerForTest();

}  // namespace agent::nameservice
