#include "cron/history.h"

namespace agent::cron {

void InitDataHistory() {}

}  // namespace agent::cron
