/*
 * Turns off glibc's per-thread cache by setting GLIBC_TUNABLES and executing the program again.
 * The second run finds the entry already there and goes on, which is what prevents an endless
 * restart.
 */
#include "app/threadcache.h"
#include "app/detail/threadcache.h"

#include <unistd.h>

#include <cstdlib>
#include <string_view>

namespace tesslin {

std::optional<std::string> tunablesWithoutThreadCache(const char* current) {
  std::string_view value = current != nullptr ? current : "";
  // Entries are name=value pairs separated by colons.
  std::size_t start = 0;
  while (start <= value.size()) {
    std::size_t end = value.find(':', start);
    if (end == std::string_view::npos) end = value.size();
    std::string_view entry = value.substr(start, end - start);
    // Compares the name alone, so a count of any value, such as 7, is left as it is.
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
  // Copied because setenv may invalidate the pointer that getenv returned, and the old value is
  // needed if execv fails.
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

}  // namespace tesslin
