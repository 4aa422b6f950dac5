#include "app/threadcount.h"
#include "app/detail/threadcount.h"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>
#include <vector>

#include "base/text.h"

namespace tesslin {

namespace {

// One mounted cgroup hierarchy: where it is mounted and which part of the hierarchy.
struct cgroupMount {
  std::string root;
  std::string mountPoint;
};

// mountinfo writes blanks and a few other bytes of paths as \ooo.
std::string unescapeMountPath(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 3 < text.size()) {
      int value = 0;
      auto [end, ec] = std::from_chars(text.data() + i + 1, text.data() + i + 4, value, 8);
      if (ec == std::errc{} && end == text.data() + i + 4) {
        out.push_back(static_cast<char>(value));
        i += 3;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

// The mount of the v2 hierarchy (`controller` empty), or of the v1 hierarchy that holds
// `controller`.
std::optional<cgroupMount> findCgroupMount(std::string_view mountInfo, std::string_view controller) {
  for (std::string_view line : splitAll(mountInfo, '\n')) {
    std::vector<std::string_view> fields;
    for (std::string_view field : splitAll(line, ' ')) {
      if (!field.empty()) fields.push_back(field);
    }
    auto separator = std::find(fields.begin(), fields.end(), "-");
    if (fields.size() < 5 || separator == fields.end() || std::distance(separator, fields.end()) < 3) continue;
    std::string_view type = *(separator + 1);
    std::string_view superOptions = *(separator + 3);
    if (controller.empty()) {
      if (type != "cgroup2") continue;
    } else {
      if (type != "cgroup") continue;
      auto options = splitAll(superOptions, ',');
      if (std::find(options.begin(), options.end(), controller) == options.end()) continue;
    }
    return cgroupMount{unescapeMountPath(fields[3]), unescapeMountPath(fields[4])};
  }
  return std::nullopt;
}

// The process's path in the v2 hierarchy (`controller` empty) or in the v1 hierarchy of
// `controller`.
std::optional<std::string> cgroupPath(std::string_view procSelfCgroup, std::string_view controller) {
  for (std::string_view line : splitAll(procSelfCgroup, '\n')) {
    const auto first = line.find(':');
    const auto second = first == std::string_view::npos ? first : line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    std::string_view controllers = line.substr(first + 1, second - first - 1);
    std::string_view path = line.substr(second + 1);
    if (controller.empty()) {
      if (line.substr(0, first) == "0" && controllers.empty()) return std::string(path);
      continue;
    }
    auto names = splitAll(controllers, ',');
    if (std::find(names.begin(), names.end(), controller) != names.end()) return std::string(path);
  }
  return std::nullopt;
}

// The folders from the process's cgroup up to the mounted root, innermost first.
std::vector<std::string> cgroupFolders(const cgroupMount& mount, std::string path) {
  // Inside a cgroup namespace, or with only part of the hierarchy mounted, the path
  // starts with the mount's root, which the mount point stands for.
  if (mount.root != "/" && (path == mount.root || path.starts_with(mount.root + "/"))) {
    path = path.substr(mount.root.size());
  }
  std::vector<std::string> folders;
  for (;;) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    folders.push_back(path == "/" || path.empty() ? mount.mountPoint : mount.mountPoint + path);
    const auto slash = path.rfind('/');
    if (slash == std::string::npos || path == "/" || path.empty()) break;
    path.resize(slash == 0 ? 1 : slash);
  }
  return folders;
}

std::optional<double> positiveNumber(std::string_view text) {
  text = trimSpace(text);
  long long value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size() || value <= 0) return std::nullopt;
  return static_cast<double>(value);
}

// cpu.max: "max 100000" (no quota) or "<quota> <period>".
std::optional<double> quotaOfCpuMax(std::string_view text) {
  auto parts = splitAll(trimSpace(text), ' ');
  if (parts.size() != 2) return std::nullopt;
  auto quota = positiveNumber(parts[0]);
  auto period = positiveNumber(parts[1]);
  if (!quota || !period) return std::nullopt;
  return *quota / *period;
}

void keepSmaller(std::optional<double>& smallest, std::optional<double> candidate) {
  if (candidate && (!smallest || *candidate < *smallest)) smallest = candidate;
}

std::optional<std::string> readSmallFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

unsigned cpusInAffinityMask() {
  // Masks of more CPUs than cpu_set_t holds need a larger set.
  for (int cpus = CPU_SETSIZE; cpus <= 1 << 16; cpus *= 2) {
    cpu_set_t* set = CPU_ALLOC(cpus);
    if (set == nullptr) break;
    const std::size_t size = CPU_ALLOC_SIZE(cpus);
    CPU_ZERO_S(size, set);
    if (::sched_getaffinity(0, size, set) == 0) {
      const int count = CPU_COUNT_S(size, set);
      CPU_FREE(set);
      return count > 0 ? static_cast<unsigned>(count) : 1u;
    }
    CPU_FREE(set);
    if (errno != EINVAL) break;
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

std::string cpuText(double cpus) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", cpus);
  std::string out(text);
  while (out.back() == '0') out.pop_back();
  if (out.back() == '.') out.pop_back();
  return out;
}

}  // namespace

std::optional<double> cgroupCpuQuota(std::string_view procSelfCgroup, std::string_view mountInfo,
                                     const fileReader& read) {
  std::optional<double> smallest;
  if (auto mount = findCgroupMount(mountInfo, ""); mount) {
    if (auto path = cgroupPath(procSelfCgroup, "")) {
      for (const auto& folder : cgroupFolders(*mount, *path)) {
        if (auto text = read(folder + "/cpu.max")) keepSmaller(smallest, quotaOfCpuMax(*text));
      }
    }
  }
  if (auto mount = findCgroupMount(mountInfo, "cpu"); mount) {
    if (auto path = cgroupPath(procSelfCgroup, "cpu")) {
      for (const auto& folder : cgroupFolders(*mount, *path)) {
        auto quota = read(folder + "/cpu.cfs_quota_us");
        auto period = read(folder + "/cpu.cfs_period_us");
        if (!quota || !period) continue;
        auto q = positiveNumber(*quota);  // -1: no quota
        auto p = positiveNumber(*period);
        if (q && p) keepSmaller(smallest, *q / *p);
      }
    }
  }
  return smallest;
}

eventLoopThreads eventLoopThreadsFor(unsigned configured, unsigned affinityCpus, std::optional<double> quotaCpus) {
  if (configured != 0) return {configured, "TESSLIN_THREADS"};
  affinityCpus = std::max(1u, affinityCpus);
  const std::string mask = std::to_string(affinityCpus) + (affinityCpus == 1 ? " CPU" : " CPUs") + " in the affinity mask";
  if (quotaCpus) {
    const auto byQuota = static_cast<unsigned>(std::max(1.0, std::ceil(*quotaCpus - 1e-9)));
    if (byQuota < affinityCpus) return {byQuota, "the cgroup's CPU quota of " + cpuText(*quotaCpus) + " CPUs; " + mask};
  }
  return {affinityCpus, mask};
}

eventLoopThreads chooseEventLoopThreads(unsigned configured) {
  if (configured != 0) return eventLoopThreadsFor(configured, 0, std::nullopt);
  std::optional<double> quota;
  auto cgroups = readSmallFile("/proc/self/cgroup");
  auto mounts = readSmallFile("/proc/self/mountinfo");
  if (cgroups && mounts) quota = cgroupCpuQuota(*cgroups, *mounts, readSmallFile);
  return eventLoopThreadsFor(0, cpusInAffinityMask(), quota);
}

}  // namespace tesslin
