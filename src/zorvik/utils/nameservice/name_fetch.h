// Reading service directories from ZooKeeper into the name container.
// FetchZkName also watches the directory: the watch's callback has the
// directory re-read after each change (on a thread started for that read)
// and the watch re-armed, for as long as the reads succeed. Safe from any
// thread.
#pragma once

#include <string>

#include "absl/status/status.h"
#include "zorvik/utils/nameservice/name_container.h"

namespace agent::nameservice {

// Decodes a node's data into a record; a record without an ip or with a
// port outside 1..65535 is an error too. The error names what is wrong.
absl::Status ParseNode(const std::string& data, NameNodeContent* rec);

// Reads `full_name`'s children into the container under `short_name` and
// watches them, to do it again after every change.
absl::Status FetchZkName(const std::string& conn_str, const std::string& short_name,
                         const std::string& full_name);

// The same read, without a watch.
absl::Status FetchZkListName(const std::string& conn_str, const std::string& short_name,
                             const std::string& full_name);

// Ends every watch; a re-read under way finishes first.
void StopWatchTasksForTest();

}  // namespace agent::nameservice
