#pragma once
// The pure parts of the event-loop thread count, for tests.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/threadcount.h"

namespace tesslin {

// Reads a whole small file; nothing when it cannot.
using fileReader = std::function<std::optional<std::string>(const std::string& path)>;

// The CPU quota of the process's cgroup in CPUs (quota / period), the smallest along the
// path from its cgroup up to the root of the mounted hierarchy; nothing when no level has
// one. `procSelfCgroup` and `mountInfo` are the texts of /proc/self/cgroup and
// /proc/self/mountinfo; cgroup v2 (cpu.max) is looked at first, then v1's cpu controller
// (cpu.cfs_quota_us, cpu.cfs_period_us).
std::optional<double> cgroupCpuQuota(std::string_view procSelfCgroup, std::string_view mountInfo,
                                     const fileReader& read);

// The choice itself: `configured` when not 0, else the smaller of `affinityCpus` and the
// quota rounded up, at least 1.
eventLoopThreads eventLoopThreadsFor(unsigned configured, unsigned affinityCpus, std::optional<double> quotaCpus);

}  // namespace tesslin
