#include "session/terminalsession.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>

#include "session/detail/terminalsession.h"
#include "session/registry.h"
#include "support/fake_shell.h"

namespace tesslin {
namespace {

using namespace std::chrono_literals;
using testing::fakeShell;
using testing::manualTime;

// The `data` of an encoded output message.
std::string dataOf(const outputChunk& chunk) {
  EXPECT_TRUE(chunk);
  if (!chunk) return {};
  EXPECT_EQ(chunk->back(), '\n');
  auto value = boost::json::parse(*chunk).as_object();
  EXPECT_EQ(value.at("type").as_string(), "output");
  if (!value.contains("data")) return {};
  return std::string(value.at("data").as_string());
}

std::vector<std::string> drain(subscriberQueue& queue) {
  std::vector<std::string> out;
  while (auto chunk = queue.tryTake()) out.push_back(dataOf(chunk));
  return out;
}

template <class T>
T runAwaitable(boost::asio::awaitable<T> work) {
  boost::asio::io_context io;
  std::optional<T> out;
  boost::asio::co_spawn(io, std::move(work), [&](std::exception_ptr e, T value) {
    if (e) std::rethrow_exception(e);
    out = std::move(value);
  });
  io.run();
  return std::move(*out);
}

struct sessionFixture : ::testing::Test {
  manualTime time;
  std::shared_ptr<terminalSessionRegistry> registry =
      terminalSessionRegistry::create(sessionTimings{}, time.sessionClockFn(), time.schedulerFn());

  struct made {
    std::shared_ptr<terminalSession> session;
    std::shared_ptr<fakeShell> shell;
  };
  made make(std::string owner = "u1", std::string id = "abcdefgh") {
    auto shell = std::make_shared<fakeShell>();
    auto session = newTerminalSession(std::move(owner), std::move(id), shell, registry);
    return {session, shell};
  }
  ~sessionFixture() override {
    // Close whatever a test left open so that no shell keeps its session alive.
    for (auto& s : opened) s->closeWithMessage("");
  }
  std::shared_ptr<terminalSession> track(std::shared_ptr<terminalSession> s) {
    opened.push_back(s);
    return s;
  }
  std::vector<std::shared_ptr<terminalSession>> opened;
};

TEST(replayBuffer, keepsTheLatestBytesInOrderWhateverTheChunkSizes) {
  const std::vector<std::vector<std::size_t>> plans = {
      {10, 20, 30},
      {maxReplayBytes},
      {maxReplayBytes + 1},
      {maxReplayBytes - 1, 2, 5},
      {1000, maxReplayBytes * 2 + 7, 3},
      std::vector<std::size_t>(100, 4096),
      {70000, 70000, 70000, 1},
  };
  for (const auto& plan : plans) {
    replayBuffer replay;
    std::string all;
    for (std::size_t n : plan) {
      std::string chunk;
      for (std::size_t i = 0; i < n; ++i) chunk.push_back(static_cast<char>((all.size() + i) % 251));
      replay.append(chunk);
      all += chunk;
    }
    std::string want = all.size() > maxReplayBytes ? all.substr(all.size() - maxReplayBytes) : all;
    EXPECT_EQ(replay.copy(), want) << "plan of " << plan.size() << " chunks";
  }
}

TEST_F(sessionFixture, replayHoldsTheLast131072BytesForANewSubscriber) {
  auto [session, shell] = make();
  track(session);
  std::string all;
  for (std::size_t i = 0; i < 200000; ++i) all.push_back(static_cast<char>('a' + i % 26));
  for (std::size_t at = 0; at < all.size(); at += 4096) shell->events()->onOutput(all.substr(at, 4096));
  auto sub = session->subscribe();
  ASSERT_EQ(sub.outcome, terminalSession::subscribeOutcome::subscribed);
  EXPECT_EQ(sub.replay, all.substr(all.size() - 131072));
  shell->events()->onOutput("live");
  EXPECT_EQ(drain(*sub.queue), std::vector<std::string>{"live"});
}

TEST_F(sessionFixture, aSubscriberThatNeverReadsGetsTheFirst256Chunks) {
  auto [session, shell] = make();
  track(session);
  auto slow = session->subscribe();
  auto reading = session->subscribe();
  std::vector<std::string> seenByReader;
  for (int i = 0; i < 300; ++i) {
    session->addOutput("chunk " + std::to_string(i) + ";");
    for (auto& d : drain(*reading.queue)) seenByReader.push_back(d);
  }
  auto got = drain(*slow.queue);
  ASSERT_EQ(got.size(), 256u);
  EXPECT_EQ(got.front(), "chunk 0;");
  EXPECT_EQ(got.back(), "chunk 255;");
  EXPECT_EQ(seenByReader.size(), 300u);
  auto late = session->subscribe();
  EXPECT_NE(late.replay.find("chunk 299;"), std::string::npos);
}

// The queue grows as chunks wait; it must keep them in order when it grows while its
// oldest chunk is not at the front of its storage.
TEST(subscriberQueue, keepsChunksInOrderAcrossGrowthAndWrapping) {
  subscriberQueue queue(nullptr);
  int put = 0;
  int taken = 0;
  auto putOne = [&] { return queue.tryPut(std::make_shared<const std::string>(std::to_string(put++))); };
  for (int round = 0; round < 40; ++round) {
    for (int i = 0; i < 3 + round % 5; ++i) ASSERT_TRUE(putOne());
    for (int i = 0; i < 2; ++i) {
      auto chunk = queue.tryTake();
      ASSERT_TRUE(chunk);
      EXPECT_EQ(*chunk, std::to_string(taken++));
    }
  }
  while (put < taken + static_cast<int>(subscriberQueueSize)) ASSERT_TRUE(putOne());
  EXPECT_FALSE(putOne()) << "full at " << subscriberQueueSize << " chunks";
  while (auto chunk = queue.tryTake()) EXPECT_EQ(*chunk, std::to_string(taken++));
  EXPECT_EQ(taken, put - 1);
}

TEST_F(sessionFixture, aSubscriberQueueHoldsABoundedNumberOfBytesNotOnlyOfChunks) {
  auto [session, shell] = make();
  track(session);
  auto slow = session->subscribe();
  // Control bytes escape to six bytes each on the wire: 100 such chunks are about 2.4 MiB.
  const std::string controls(4096, '\x01');
  for (int i = 0; i < 100; ++i) {
    session->addOutput(controls);
    if (i == 10) {
      EXPECT_FALSE(session->outputBackedUp());
    }
  }
  EXPECT_TRUE(session->outputBackedUp()) << "backed up by bytes long before 192 chunks";
  std::size_t bytes = 0;
  std::size_t chunks = 0;
  while (auto chunk = slow.queue->tryTake()) {
    bytes += chunk->size();
    ++chunks;
  }
  EXPECT_LE(bytes, subscriberQueueBytes);
  EXPECT_GT(bytes, subscriberQueueBytes - 30000) << "the budget is used, not a fraction of it";
  EXPECT_LT(chunks, 100u);
  session->addOutput("after");
  EXPECT_EQ(drain(*slow.queue), std::vector<std::string>{"after"}) << "a drained queue takes output again";
}

TEST_F(sessionFixture, outputIsBackedUpOnlyWhileEverySubscriberIsAtTheHighWaterMark) {
  auto [session, shell] = make();
  track(session);
  auto add = [&](std::size_t chunks) {
    for (std::size_t i = 0; i < chunks; ++i) session->addOutput("x");
  };
  add(300);
  EXPECT_FALSE(session->outputBackedUp()) << "with no subscriber the reader never pauses";

  auto a = session->subscribe();
  add(subscriberHighWater - 1);
  EXPECT_FALSE(session->outputBackedUp());
  add(1);
  EXPECT_TRUE(session->outputBackedUp()) << "the only subscriber reached the mark";

  auto b = session->subscribe();
  EXPECT_FALSE(session->outputBackedUp()) << "a subscriber with room keeps the output flowing";
  add(subscriberHighWater);  // a is full now and drops; b reaches the mark
  EXPECT_TRUE(session->outputBackedUp());

  int resumesBefore = shell->resumes();
  ASSERT_TRUE(b.queue->tryTake());
  EXPECT_EQ(shell->resumes(), resumesBefore + 1) << "draining below the mark resumes the reader";
  EXPECT_FALSE(session->outputBackedUp());
  ASSERT_TRUE(b.queue->tryTake());
  EXPECT_EQ(shell->resumes(), resumesBefore + 1) << "only the crossing resumes it";
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(a.queue->tryTake());
  EXPECT_EQ(shell->resumes(), resumesBefore + 1) << "a full queue draining to 246 is still above the mark";

  session->unsubscribe(b.queue);
  EXPECT_TRUE(session->outputBackedUp()) << "the one left is backed up";
  session->closeWithMessage("");
  EXPECT_FALSE(session->outputBackedUp()) << "a closed session holds nothing back";
}

TEST_F(sessionFixture, subscribersShareOneEncodedBufferPerChunk) {
  auto [session, shell] = make();
  track(session);
  auto a = session->subscribe();
  auto b = session->subscribe();
  session->addOutput("<x>");
  auto ca = a.queue->tryTake();
  auto cb = b.queue->tryTake();
  ASSERT_TRUE(ca && cb);
  EXPECT_EQ(ca.get(), cb.get());
  EXPECT_EQ(*ca, "{\"type\":\"output\",\"data\":\"\\u003cx\\u003e\"}\n");
}

TEST_F(sessionFixture, closeWithBlankTextRecordsNothingAndClosesOnce) {
  auto [session, shell] = make();
  registry->registerTerminalSession(session);
  auto sub = session->subscribe();
  session->closeWithMessage("   ");
  session->closeWithMessage("\r\n[velmora] late\r\n");
  EXPECT_TRUE(drain(*sub.queue).empty());
  EXPECT_EQ(shell->closes(), 1);
  EXPECT_TRUE(session->done().fired());
  EXPECT_EQ(session->subscribe().outcome, terminalSession::subscribeOutcome::closed);
  EXPECT_EQ(registry->getTerminalSession("u1", "abcdefgh"), nullptr);
  auto st = runAwaitable(session->writeInput("ls\n"));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.err().message(), "terminal session closed");
  EXPECT_EQ(shell->input(), "");
}

TEST_F(sessionFixture, shellEndLeavesItsNoticeAndClosesTheSession) {
  struct testCase {
    std::optional<error> end;
    std::string notice;
  };
  const testCase cases[] = {
      {std::nullopt, "\r\n[velmora] ssh session ended\r\n"},
      {error("Process exited with status 2"), "\r\n[velmora] ssh session ended: Process exited with status 2\r\n"},
      {error("  line one\nline two\n"), "\r\n[velmora] ssh session ended: line one line two\r\n"},
  };
  for (const auto& c : cases) {
    auto [session, shell] = make();
    auto sub = session->subscribe();
    shell->events()->onShellEnd(c.end);
    EXPECT_EQ(drain(*sub.queue), std::vector<std::string>{c.notice});
    EXPECT_TRUE(session->done().fired());
    EXPECT_EQ(shell->closes(), 1);
  }
}

TEST_F(sessionFixture, streamErrorLeavesANoticeButKeepsTheSessionOpen) {
  auto [session, shell] = make();
  track(session);
  auto sub = session->subscribe();
  shell->events()->onStreamError();
  EXPECT_EQ(drain(*sub.queue), std::vector<std::string>{"\r\n[velmora] remote stream closed\r\n"});
  EXPECT_FALSE(session->closed());
}

TEST_F(sessionFixture, inputCountsAsActivityOnlyWhenNotEmpty) {
  auto [session, shell] = make();
  track(session);
  auto created = session->lastInput();
  time.advanceTo(3min);
  EXPECT_TRUE(runAwaitable(session->writeInput("")).ok());
  session->resize(100, 40);
  EXPECT_EQ(session->lastInput(), created);
  EXPECT_TRUE(runAwaitable(session->writeInput("ls\n")).ok());
  EXPECT_EQ(session->lastInput(), created + 3min);
  EXPECT_EQ(shell->input(), "ls\n");
}

TEST_F(sessionFixture, inputFailureOfTheShellIsReturned) {
  auto [session, shell] = make();
  track(session);
  shell->failWrites(error("channel closed"));
  auto st = runAwaitable(session->writeInput("x"));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.err().message(), "channel closed");
}

TEST_F(sessionFixture, resizeFillsInDefaultsForValuesBelowOne) {
  auto [session, shell] = make();
  track(session);
  session->resize(0, 0);
  session->resize(120, -5);
  session->resize(-1, 50);
  session->resize(132, 43);
  std::vector<std::pair<int, int>> want = {{80, 24}, {120, 24}, {80, 50}, {132, 43}};
  EXPECT_EQ(shell->windowChanges(), want);
}

TEST(sanitizeReason, makesOneShortLine) {
  struct testCase {
    std::optional<error> in;
    std::string want;
  };
  const testCase cases[] = {
      {std::nullopt, "unknown error"},
      {error(""), "unknown error"},
      {error(" \t\n "), "unknown error"},
      {error("  dial tcp: timeout\n"), "dial tcp: timeout"},
      {error("a\nb"), "a b"},
      {error("a\r\nb"), "a  b"},
      // Words of the other end, such as an SSH server's disconnect text, reach the page's
      // terminal: no control sequence of theirs gets through.
      {error("bye\x1b]0;owned\x07 \xc2\x9b" "2J\x7f"), "bye\\x1b]0;owned\\a \\u009b2J\\x7f"},
      {error(std::string(300, 'x')), std::string(220, 'x')},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitizeReason(c.in), c.want);
  // The cut may fall inside a character.
  std::string accents;
  for (int i = 0; i < 150; ++i) accents += "\xC3\xA9";
  std::string cut = sanitizeReason(error("x" + accents));
  EXPECT_EQ(cut.size(), 220u);
  EXPECT_EQ(cut.back(), '\xC3');
}

TEST(incompleteUtf8Tail, findsOnlyCharactersThatCanStillComplete) {
  struct testCase {
    std::string text;
    std::size_t want;
  };
  const testCase cases[] = {
      {"", 0},
      {"abc", 0},
      {"a\xC3", 1},
      {"a\xC3\xA9", 0},
      {"\xE2", 1},
      {"\xE2\x82", 2},
      {"\xE2\x82\xAC", 0},
      {"\xF0\x9F", 2},
      {"\xF0\x9F\x98", 3},
      {"\xF0\x9F\x98\x80", 0},
      {"\xE0\x80", 0},      // overlong: never valid
      {"\xED\xA0", 0},      // surrogate: never valid
      {"\xF4\x90", 0},      // beyond U+10FFFF
      {"\xF5", 0},          // never a lead byte
      {"\xC0", 0},          // never a lead byte
      {"\x80", 0},          // stray continuation
      {"\xE2\x41", 0},      // broken already
      {"\x80\x80\x80", 0},  // no lead within reach
  };
  for (const auto& c : cases) EXPECT_EQ(incompleteUtf8Tail(c.text), c.want) << ::testing::PrintToString(c.text);
}

TEST_F(sessionFixture, aCharacterSplitBetweenReadsReachesSubscribersWhole) {
  auto [session, shell] = make();
  track(session);
  auto sub = session->subscribe();
  auto events = shell->events();
  events->onOutput("price \xE2");
  events->onOutput("\x82");
  events->onOutput("\xAC ok \xF0\x9F");
  events->onOutput("\x98\x80 \xFF\xE2\x41");
  // Bytes that can never form a character pass on as they are (U+FFFD on the wire).
  std::vector<std::string> want = {"price ", "\xE2\x82\xAC ok ", "\xF0\x9F\x98\x80 \uFFFD\uFFFDA"};
  EXPECT_EQ(drain(*sub.queue), want);
}

TEST_F(sessionFixture, heldBytesAreFlushedWhenTheShellEnds) {
  auto [session, shell] = make();
  auto sub = session->subscribe();
  shell->events()->onOutput("x\xE2\x82");
  shell->events()->onShellEnd(std::nullopt);
  std::vector<std::string> want = {"x", "\uFFFD\uFFFD", "\r\n[velmora] ssh session ended\r\n"};
  EXPECT_EQ(drain(*sub.queue), want);
}

}  // namespace
}  // namespace tesslin
