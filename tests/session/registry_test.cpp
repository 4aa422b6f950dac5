#include "session/registry.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/json.hpp>

#include <future>
#include <thread>

#include "base/blocking.h"

#include "session/detail/registry.h"
#include "support/fake_shell.h"

namespace tesslin {
namespace {

using namespace std::chrono_literals;
using testing::fakeShell;
using testing::manualTime;

TEST(normalizeTerminalSessionID, acceptsOnlyPlainIdsOfEightTo128Bytes) {
  struct testCase {
    std::string in;
    std::string want;
  };
  const testCase cases[] = {
      {"  abcdefgh  ", "abcdefgh"},
      {"\tabcdefgh\n", "abcdefgh"},
      {"abcdefg", ""},
      {std::string(128, 'a'), std::string(128, 'a')},
      {std::string(129, 'a'), ""},
      {"tab-1:a.b_c", "tab-1:a.b_c"},
      {"abc/defgh", ""},
      {"abcd efgh", ""},
      {"abcdefg\xC3\xA9", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(normalizeTerminalSessionID(c.in), c.want) << c.in;
}

TEST(terminalSessionKey, keepsOwnerAndIdApart) {
  EXPECT_NE(terminalSessionKey("u1", "xabcdefgh"), terminalSessionKey("u1x", "abcdefgh"));
  EXPECT_EQ(terminalSessionKey("u1", "abcdefgh"), std::string("u1\0abcdefgh", 11));
}

struct registryFixture : ::testing::Test {
  manualTime time;
  std::shared_ptr<terminalSessionRegistry> registry =
      terminalSessionRegistry::create(sessionTimings{}, time.sessionClockFn(), time.schedulerFn());
  std::vector<std::shared_ptr<terminalSession>> opened;

  std::shared_ptr<terminalSession> open(std::string owner, std::string id, bool doRegister = true) {
    auto session = newTerminalSession(std::move(owner), std::move(id), std::make_shared<fakeShell>(), registry);
    if (doRegister) registry->registerTerminalSession(session);
    opened.push_back(session);
    return session;
  }
  // Advances to `at` and types one key into the session.
  void typeAt(const std::shared_ptr<terminalSession>& session, std::chrono::minutes at) {
    time.advanceTo(at);
    boost::asio::io_context io;
    std::optional<status> result;
    boost::asio::co_spawn(io, session->writeInput("x"), [&](std::exception_ptr, status st) { result = st; });
    io.run();
    ASSERT_TRUE(result && result->ok());
  }
  ~registryFixture() override {
    for (auto& s : opened) s->closeWithMessage("");
  }
};

TEST_F(registryFixture, findsSessionsOnlyUnderTheirOwnerAndId) {
  auto session = open("u1", "abcdefgh");
  EXPECT_EQ(registry->getTerminalSession("u1", "  abcdefgh "), session);
  EXPECT_EQ(registry->getTerminalSession("u2", "abcdefgh"), nullptr);
  EXPECT_EQ(registry->getTerminalSession("", "abcdefgh"), nullptr);
  EXPECT_EQ(registry->getTerminalSession("u1", "abcdefgx"), nullptr);
  auto unowned = open("", "abcdefgh");
  EXPECT_EQ(registry->getTerminalSession("u1", "abcdefgh"), session);
}

TEST_F(registryFixture, aNewSessionUnderTheSameKeyReplacesAndClosesTheOld) {
  auto first = open("u1", "abcdefgh");
  auto sub = first->subscribe();
  auto second = open("u1", "abcdefgh");
  registry->registerTerminalSession(second);  // registering again changes nothing
  EXPECT_FALSE(first->closed());              // closed on a task of its own
  time.advanceTo(0min);
  EXPECT_TRUE(first->closed());
  auto chunk = sub.queue->tryTake();
  ASSERT_TRUE(chunk);
  EXPECT_EQ(boost::json::parse(*chunk).at("data").as_string(),
            "\r\n[velmora] terminal replaced by a new connection\r\n");
  EXPECT_FALSE(second->closed());
  EXPECT_EQ(registry->getTerminalSession("u1", "abcdefgh"), second);
}

TEST_F(registryFixture, aClosedSessionIsNotFound) {
  auto session = open("u1", "abcdefgh");
  session->closeWithMessage("");
  EXPECT_EQ(registry->getTerminalSession("u1", "abcdefgh"), nullptr);
}

TEST_F(registryFixture, reattachingProtectsASessionFromAnEarlierDetachTimer) {
  auto session = open("u1", "abcdefgh");
  auto sub = session->subscribe();
  session->unsubscribe(sub.queue);  // minute 0: timer for minute 15
  typeAt(session, 5min);
  sub = session->subscribe();
  time.advanceTo(6min);
  session->unsubscribe(sub.queue);  // minute 6: timer for minute 21
  time.advanceTo(15min);
  EXPECT_FALSE(session->closed()) << "only 9 minutes since the last detach";
  time.advanceTo(20min);
  EXPECT_FALSE(session->closed());
  time.advanceTo(21min);  // 16 minutes without input: the detach rule alone closes it
  EXPECT_TRUE(session->closed());
}

TEST_F(registryFixture, aSessionWithAViewerAtReaperTimeStaysUntilTheNextTimer) {
  auto session = open("u1", "abcdefgh");
  auto first = session->subscribe();
  auto second = session->subscribe();
  session->unsubscribe(first.queue);  // one viewer left: no timer
  time.advanceTo(16min);
  session->unsubscribe(second.queue);  // minute 16: timer for minute 31
  typeAt(session, 19min);
  time.advanceTo(30min);
  EXPECT_FALSE(session->closed());
  time.advanceTo(31min);
  EXPECT_TRUE(session->closed());
}

TEST_F(registryFixture, aNeverDetachedSessionIsClosedOnlyByTheInputRule) {
  auto watched = open("u1", "abcdefgh");  // never subscribed, never detached
  typeAt(watched, 3min);
  auto other = open("u2", "abcdefgh");
  other->unsubscribe(nullptr);  // minute 3: reaper at 18
  time.advanceTo(9min);
  other->unsubscribe(nullptr);  // minute 9: reaper at 24
  time.advanceTo(18min);
  EXPECT_FALSE(watched->closed()) << "15 minutes without input";
  time.advanceTo(23min);
  EXPECT_FALSE(watched->closed());
  time.advanceTo(24min);
  EXPECT_TRUE(watched->closed()) << "21 minutes without input";
}

TEST_F(registryFixture, anIdleSessionWithABrowserAttachedIsClosedWithoutNotice) {
  auto attached = open("u1", "abcdefgh");
  auto sub = attached->subscribe();
  auto other = open("u2", "abcdefgh");
  time.advanceTo(5min);
  other->unsubscribe(nullptr);  // reaper at 20
  time.advanceTo(19min);
  EXPECT_FALSE(attached->closed());
  time.advanceTo(20min);
  EXPECT_TRUE(attached->closed());
  EXPECT_TRUE(other->closed());
  EXPECT_EQ(sub.queue->tryTake(), nullptr);
}

TEST_F(registryFixture, unregisteredSessionsAreLeftToTheirOtherEnds) {
  auto loose = open("", "abcdefgh", false);
  loose->unsubscribe(nullptr);
  time.advanceTo(60min);
  EXPECT_FALSE(loose->closed());
}

TEST_F(registryFixture, theRemovalObserverSeesEverySessionLeaveAndTheLastOne) {
  std::vector<bool> seen;
  registry->setRemovalObserver([&](bool registryEmpty) { seen.push_back(registryEmpty); });
  auto first = open("u1", "abcdefgh");
  auto second = open("u2", "abcdefgh");
  auto loose = open("", "abcdefgh", false);
  auto replaced = open("u1", "abcdefgh");  // the first one is closed on a task
  time.advanceTo(1s);
  ASSERT_TRUE(first->closed());
  EXPECT_EQ(seen, std::vector<bool>{}) << "a replaced session leaves no gap in the registry";
  loose->closeWithMessage("");
  second->closeWithMessage("");
  replaced->closeWithMessage("");
  EXPECT_EQ(seen, (std::vector<bool>{false, true}));
}

}  // namespace
}  // namespace tesslin

namespace tesslin {
namespace {

// Host-key checks hold blocking-pool threads while they wait for the store's lock, which
// another process may hold; the registry's timers and closing tasks must not queue
// behind them.
TEST(processTerminalSessions, closingTasksDoNotWaitForABusyBlockingPool) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  for (int i = 0; i < 16; ++i) boost::asio::post(blockingPool(), [released] { released.wait(); });
  struct releaseAtEnd {
    std::promise<void>& promise;
    ~releaseAtEnd() { promise.set_value(); }
  } releaseGuard{release};

  const auto& registry = processTerminalSessions();
  auto first = newTerminalSession("busy-pool", "busy-pool-1", std::make_shared<testing::fakeShell>(), registry);
  registry->registerTerminalSession(first);
  auto second = newTerminalSession("busy-pool", "busy-pool-1", std::make_shared<testing::fakeShell>(), registry);
  registry->registerTerminalSession(second);  // the first is closed on a task of the registry's own
  for (int i = 0; i < 1000 && !first->closed(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(first->closed());
  second->closeWithMessage("");
}

}  // namespace
}  // namespace tesslin
