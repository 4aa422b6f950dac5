#include "app/threadcache.h"
#include "app/detail/threadcache.h"

#include <gtest/gtest.h>

namespace tesslin {
namespace {

TEST(tunablesWithoutThreadCache, addsTheSettingUnlessTheCacheIsSizedAlready) {
  struct row {
    const char* current;
    std::optional<std::string> want;
  };
  const row rows[] = {
      {nullptr, "glibc.malloc.tcache_count=0"},
      {"", "glibc.malloc.tcache_count=0"},
      {"glibc.malloc.arena_max=2", "glibc.malloc.arena_max=2:glibc.malloc.tcache_count=0"},
      // Whoever sized the cache keeps their size, wherever the entry stands.
      {"glibc.malloc.tcache_count=7", std::nullopt},
      {"glibc.malloc.arena_max=2:glibc.malloc.tcache_count=3", std::nullopt},
      {"glibc.malloc.tcache_count=0:glibc.malloc.arena_max=2", std::nullopt},
      // Names that only look alike are other settings.
      {"glibc.malloc.tcache_count_x=1", "glibc.malloc.tcache_count_x=1:glibc.malloc.tcache_count=0"},
      {"xglibc.malloc.tcache_count=1", "xglibc.malloc.tcache_count=1:glibc.malloc.tcache_count=0"},
  };
  for (const auto& [current, want] : rows) {
    EXPECT_EQ(tunablesWithoutThreadCache(current), want) << (current ? current : "(unset)");
  }
}

}  // namespace
}  // namespace tesslin
