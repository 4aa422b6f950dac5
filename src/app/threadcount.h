#pragma once
#include <string>

namespace tesslin {

// How many threads run the event loop, and why: the text goes into the start-up line.
struct eventLoopThreads {
  unsigned count = 1;
  std::string reason;
};

// The event-loop threads for `configured` (TESSLIN_THREADS; 0: none set): that count when
// set, otherwise the CPUs the process may use, that is the CPUs of its affinity mask or
// its cgroup's CPU quota (cgroup v2 cpu.max, or v1 cpu.cfs_quota_us), whichever is
// smaller, and at least 1. Reads /proc and /sys; start-up only.
eventLoopThreads chooseEventLoopThreads(unsigned configured);

}  // namespace tesslin
