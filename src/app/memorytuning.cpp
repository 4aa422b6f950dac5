#include "app/memorytuning.h"
#include "app/detail/memorytuning.h"

#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>

#include <algorithm>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "server/httpserver.h"
#include "session/registry.h"

namespace tesslin {

std::optional<std::string> tunablesWithoutThreadCache(const char* current) {
  std::string_view value = current != nullptr ? current : "";
  // Entries are name=value pairs separated by colons.
  std::size_t start = 0;
  while (start <= value.size()) {
    std::size_t end = value.find(':', start);
    if (end == std::string_view::npos) end = value.size();
    std::string_view entry = value.substr(start, end - start);
    if (entry.substr(0, entry.find('=')) == "glibc.malloc.tcache_count") return std::nullopt;
    start = end + 1;
  }
  if (value.empty()) return std::string(noThreadCacheTunable);
  return std::string(value) + ":" + noThreadCacheTunable;
}

void restartWithoutThreadCache(char** argv) {
  const char* current = std::getenv("GLIBC_TUNABLES");
  auto tunables = tunablesWithoutThreadCache(current);
  if (!tunables || argv == nullptr || argv[0] == nullptr) return;
  std::optional<std::string> before;
  if (current != nullptr) before = current;
  if (::setenv("GLIBC_TUNABLES", tunables->c_str(), 1) != 0) return;
  ::execv("/proc/self/exe", argv);
  // Not run again: go on with the cache, and with the variable as it was.
  if (before) {
    ::setenv("GLIBC_TUNABLES", before->c_str(), 1);
  } else {
    ::unsetenv("GLIBC_TUNABLES");
  }
}

void stockIoContext(boost::asio::io_context& context, std::size_t loops) {
  // Descriptor records: a record goes back to the reactor's free list when its descriptor
  // closes, so sockets opened and closed here leave the stock behind. The loops share
  // connections, so they share the stock.
  constexpr rlim_t most = 4096;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    const std::size_t wanted = static_cast<std::size_t>(std::min(most, limit.rlim_cur / 2)) / std::max<std::size_t>(1, loops);
    std::vector<boost::asio::ip::tcp::socket> sockets;
    sockets.reserve(wanted);
    for (std::size_t i = 0; i < wanted; ++i) {
      boost::asio::ip::tcp::socket socket(context);
      boost::system::error_code ec;
      socket.open(boost::asio::ip::tcp::v4(), ec);
      if (ec) break;
      sockets.push_back(std::move(socket));
    }
  }
  // Strand mutexes: Asio's strands share a fixed set of 193, each made the first time a
  // new strand falls on it; 2048 strands leave the odds of one missing at about 1 in 200.
  for (int i = 0; i < 2048; ++i) (void)boost::asio::make_strand(context);
}

std::shared_ptr<memoryReleaseSchedule> memoryReleaseSchedule::create(clock now,
                                                                     terminalSessionRegistry::scheduler schedule,
                                                                     std::function<void()> release) {
  if (!release) release = [] { malloc_trim(0); };
  return std::make_shared<memoryReleaseSchedule>(std::move(now), std::move(schedule), std::move(release));
}

memoryReleaseSchedule::memoryReleaseSchedule(clock now, terminalSessionRegistry::scheduler schedule,
                                             std::function<void()> release)
    : now_(std::move(now)), schedule_(std::move(schedule)), release_(std::move(release)) {}

void memoryReleaseSchedule::sessionEnded(bool registryEmpty) {
  std::chrono::steady_clock::duration delay;
  {
    std::lock_guard lock(mu_);
    ++endsSinceRelease_;
    // The ended sessions' connections are torn down after they leave the registry, and
    // a release already pending may run before that: the next release after the
    // registry became empty is followed by one more.
    if (registryEmpty) followUpRelease_ = true;
    if (releasePending_ || (!registryEmpty && endsSinceRelease_ < releaseBurst)) return;
    releasePending_ = true;
    delay = releaseDelay;
    if (lastRelease_) {
      auto earliest = *lastRelease_ + releaseInterval;
      delay = std::max<std::chrono::steady_clock::duration>(delay, earliest - now_());
    }
  }
  scheduleRelease(delay);
}

void memoryReleaseSchedule::scheduleRelease(std::chrono::steady_clock::duration delay) {
  schedule_(delay, [weak = weak_from_this()] {
    if (auto schedule = weak.lock()) schedule->releaseNow();
  });
}

void memoryReleaseSchedule::releaseNow() {
  bool followUp = false;
  {
    std::lock_guard lock(mu_);
    releasePending_ = false;
    endsSinceRelease_ = 0;
    lastRelease_ = now_();
    if (followUpRelease_) {
      followUpRelease_ = false;
      releasePending_ = true;
      followUp = true;
    }
  }
  release_();
  if (followUp) scheduleRelease(releaseInterval);
}

void tuneServiceMemory(httpServerSettings& settings, terminalSessionRegistry& registry,
                       std::function<void()> release) {
  settings.prepareContext = stockIoContext;
  // The registry's own task thread: on the blocking pool a slow release would hold up the
  // host-key checks waiting there.
  auto schedule = memoryReleaseSchedule::create(registry.clock(), registry.taskScheduler(), std::move(release));
  registry.setRemovalObserver([schedule](bool registryEmpty) { schedule->sessionEnded(registryEmpty); });
}

}  // namespace tesslin
