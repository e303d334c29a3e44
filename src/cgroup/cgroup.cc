#include "cgroup/cgroup.h"

namespace agent::cgroup {

void SetCGroupSwitch() {}
void StartCGroup() {}

}  // namespace agent::cgroup
