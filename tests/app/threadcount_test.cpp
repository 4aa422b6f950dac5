/*
 * Checks how the number of event loop threads is chosen, in two table-driven steps. cgroupCpuQuota
 * turns the text of a cgroup list and a mount table into a CPU quota, reading the quota files
 * through a callback, so no case depends on the machine's own cgroups. eventLoopThreadsFor then
 * weighs a configured count, the affinity mask and such a quota, and gives a reason with its
 * choice.
 */
#include "app/detail/threadcount.h"

#include <gtest/gtest.h>

#include <map>

namespace tesslin {
namespace {

// A cgroup v2 host (systemd), the v1 layout of older hosts and containers, and a
// container with its own cgroup namespace, where the process sits at the root.
constexpr std::string_view v2Mounts =
    "25 1 0:22 / /sys/fs/cgroup rw,nosuid shared:9 - cgroup2 cgroup2 rw,nsdelegate\n"
    "26 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n";
// The cpu controller is mounted under a joint directory name, and a cgroup2 mount stands beside
// it, so the quota has to be looked for in the v1 hierarchy.
constexpr std::string_view v1Mounts =
    "30 25 0:26 / /sys/fs/cgroup/cpu,cpuacct rw,nosuid shared:11 - cgroup cgroup rw,cpu,cpuacct\n"
    "31 25 0:27 / /sys/fs/cgroup/memory rw,nosuid shared:12 - cgroup cgroup rw,memory\n"
    "32 25 0:28 / /sys/fs/cgroup/unified rw,nosuid shared:13 - cgroup2 cgroup2 rw\n";
constexpr std::string_view nsMounts =
    "40 30 0:30 /../.. /sys/fs/cgroup ro,nosuid - cgroup2 cgroup rw\n";

// The files map holds each readable path with its content; an empty cpus means that no quota is
// expected.
struct quotaCase {
  const char* name;
  std::string_view mounts;
  std::string_view cgroups;
  std::map<std::string, std::string> files;
  std::optional<double> cpus;
};

// A quota is the allowed time divided by the period: 150000 over 100000 gives 1.5. With 4.0 on the
// service and 2.0 on its parent, the smaller one counts. A level without a readable file does not
// void a quota found at another.
TEST(cgroupCpuQuota, readsTheSmallestQuotaFromTheProcessCgroupUp) {
  const quotaCase cases[] = {
      {"v2 without a quota", v2Mounts, "0::/system.slice/tesslin.service\n",
       {{"/sys/fs/cgroup/system.slice/tesslin.service/cpu.max", "max 100000\n"}}, std::nullopt},
      {"v2 quota on the service", v2Mounts, "0::/system.slice/tesslin.service\n",
       {{"/sys/fs/cgroup/system.slice/tesslin.service/cpu.max", "150000 100000\n"}}, 1.5},
      {"v2 tighter quota on a parent", v2Mounts, "0::/system.slice/tesslin.service\n",
       {{"/sys/fs/cgroup/system.slice/tesslin.service/cpu.max", "400000 100000\n"},
        {"/sys/fs/cgroup/system.slice/cpu.max", "200000 100000\n"}},
       2.0},
      {"v2 in a cgroup namespace", nsMounts, "0::/\n", {{"/sys/fs/cgroup/cpu.max", "50000 100000\n"}}, 0.5},
      {"v1 quota", v1Mounts, "12:memory:/docker/abc\n4:cpu,cpuacct:/docker/abc\n0::/\n",
       {{"/sys/fs/cgroup/cpu,cpuacct/docker/abc/cpu.cfs_quota_us", "200000\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/docker/abc/cpu.cfs_period_us", "100000\n"}},
       2.0},
      {"v1 without a quota", v1Mounts, "4:cpu,cpuacct:/user.slice\n0::/\n",
       {{"/sys/fs/cgroup/cpu,cpuacct/user.slice/cpu.cfs_quota_us", "-1\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/user.slice/cpu.cfs_period_us", "100000\n"}},
       std::nullopt},
      {"nothing readable", v2Mounts, "0::/a\n", {}, std::nullopt},
      {"garbage in cpu.max", v2Mounts, "0::/a\n", {{"/sys/fs/cgroup/a/cpu.max", "lots\n"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    // A path not in the map reads as an unreadable file, so a wrongly built path shows up as a
    // missing quota.
    auto read = [&c](const std::string& path) -> std::optional<std::string> {
      auto found = c.files.find(path);
      if (found == c.files.end()) return std::nullopt;
      return found->second;
    };
    EXPECT_EQ(cgroupCpuQuota(c.cgroups, c.mounts, read), c.cpus) << c.name;
  }
}

TEST(eventLoopThreadsFor, takesTheSettingElseTheFewerOfMaskAndQuota) {
  struct threadCase {
    unsigned configured;
    unsigned mask;
    std::optional<double> quota;
    unsigned threads;
    std::string_view reasonHas;
  };
  // A fractional quota rounds up, 1.5 to 2 and 0.2 to 1, and an empty mask still gives one thread.
  // The last row's setting of 6 wins over both smaller limits.
  const threadCase cases[] = {
      {0, 15, std::nullopt, 15, "15 CPUs in the affinity mask"},
      {0, 2, std::nullopt, 2, "2 CPUs in the affinity mask"},
      {0, 15, 2.0, 2, "CPU quota of 2 CPUs"},
      {0, 15, 1.5, 2, "CPU quota of 1.5 CPUs"},
      {0, 15, 0.2, 1, "CPU quota of 0.2 CPUs"},
      {0, 2, 8.0, 2, "2 CPUs in the affinity mask"},
      {0, 0, std::nullopt, 1, "1 CPU"},
      {6, 2, 1.0, 6, "TESSLIN_THREADS"},
  };
  for (const auto& c : cases) {
    const auto chosen = eventLoopThreadsFor(c.configured, c.mask, c.quota);
    EXPECT_EQ(chosen.count, c.threads) << chosen.reason;
    EXPECT_NE(chosen.reason.find(c.reasonHas), std::string::npos) << chosen.reason;
  }
}

}  // namespace
}  // namespace tesslin
