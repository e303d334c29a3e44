// The agent's own CPU control group.
#pragma once

namespace agent::cgroup {

// Records the kernel release string.
void SetCGroupSwitch();
// Waits 2 s, then puts the agent into its CPU control group.
void StartCGroup();

}  // namespace agent::cgroup
