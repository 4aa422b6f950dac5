#include "app/memorytuning.h"
#include "app/detail/memorytuning.h"
#include "server/httpserver.h"

#include <gtest/gtest.h>

#include "support/fake_shell.h"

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

struct releaseFixture : ::testing::Test {
  testing::manualTime time;
  std::vector<std::chrono::steady_clock::time_point> releases;
  std::shared_ptr<memoryReleaseSchedule> schedule = memoryReleaseSchedule::create(
      time.sessionClockFn(), time.schedulerFn(), [this] { releases.push_back(time.now()); });

  bool spacedOut() const {
    for (std::size_t i = 1; i < releases.size(); ++i) {
      if (releases[i] - releases[i - 1] < memoryReleaseSchedule::releaseInterval) return false;
    }
    return true;
  }
};

// When memory goes back to the system, not the exact schedule: only after enough ends or
// once no session is left, never two releases closer than the release interval, and
// after the last session one more once the teardown has freed its part.
TEST_F(releaseFixture, freedMemoryIsReleasedAfterABurstOfEndsOrTheLastSessionAndNotTooOften) {
  using namespace std::chrono_literals;
  for (int i = 0; i < 3; ++i) schedule->sessionEnded(false);
  time.advanceTo(1min);
  EXPECT_TRUE(releases.empty()) << "a few ends with sessions left release nothing";

  const auto burst = time.now();
  for (std::size_t i = 0; i < memoryReleaseSchedule::releaseBurst; ++i) schedule->sessionEnded(false);
  time.advanceTo(2min);
  ASSERT_EQ(releases.size(), 1u) << "a burst of ends brings one release";
  EXPECT_GE(releases[0], burst);

  // The rest end right after that release, the last of them leaving none.
  for (int i = 0; i < 20; ++i) schedule->sessionEnded(i == 19);
  const auto empty = time.now();
  time.advanceTo(3min);
  ASSERT_EQ(releases.size(), 3u) << "one release for the last session and one for what the teardown frees";
  EXPECT_GT(releases[1], empty);
  EXPECT_TRUE(spacedOut());

  const auto again = time.now();
  schedule->sessionEnded(true);
  time.advanceTo(4min);
  ASSERT_EQ(releases.size(), 5u) << "the last session ended again";
  EXPECT_GT(releases[3], again);
  EXPECT_TRUE(spacedOut());
}

TEST_F(releaseFixture, everySessionEndingAtOnceIsFollowedByASecondReleaseAfterTheTeardown) {
  // The burst's release is already pending when the last session ends: that end must
  // still bring a release after the connections are gone.
  using namespace std::chrono_literals;
  for (int i = 0; i < 40; ++i) schedule->sessionEnded(i == 39);
  time.advanceTo(1min);
  ASSERT_EQ(releases.size(), 2u);
  EXPECT_GE(releases[1] - releases[0], memoryReleaseSchedule::releaseInterval);
}

TEST(memoryTuning, theServiceStocksItsServerAndReleasesMemoryAsSessionsLeaveTheRegistry) {
  using namespace std::chrono_literals;
  testing::manualTime time;
  auto registry = terminalSessionRegistry::create(sessionTimings{}, time.sessionClockFn(), time.schedulerFn());
  httpServerSettings settings;
  int releases = 0;
  tuneServiceMemory(settings, *registry, [&] { ++releases; });
  EXPECT_TRUE(settings.prepareContext);
  auto session = newTerminalSession("u1", "abcdefgh", std::make_shared<testing::fakeShell>(), registry);
  registry->registerTerminalSession(session);
  session->closeWithMessage("");
  time.advanceTo(1min);
  EXPECT_EQ(releases, 2) << "the last session's end and the teardown after it";
}

}  // namespace
}  // namespace tesslin
