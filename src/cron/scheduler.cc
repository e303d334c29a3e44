#include "cron/scheduler.h"

namespace agent::cron {

void BuildMappers() {}
void Collect() {}

}  // namespace agent::cron
