/*
 * Runs attachTerminalSession between a fake shell and a fake browser socket on one io_context, and
 * checks what passes between them and what survives when a side fails, stalls or leaves. Tests
 * mostly hand run() a script coroutine that feeds messages, waits for a visible effect and then
 * lets the pump end. A second subscriber collects the session's notices, and the flood tests add a
 * shell reader that honours back pressure. Two outcomes are kept apart throughout: the attachment
 * ending and the session closing.
 */
#include "server/detail/attach.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

#include "session/registry.h"
#include "support/fake_shell.h"
#include "support/fake_websocket.h"

namespace tesslin {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
using testing::fakeShell;
using testing::fakeWebSocket;
using testing::sleepFor;
constexpr auto tupleAwaitable = asio::as_tuple(asio::use_awaitable);

using writeList = std::vector<std::pair<std::string, std::string>>;

sessionTimings scaledTimings() {
  sessionTimings t;
  t.detachedSessionTimeout = 10min;  // reaper timers are dropped below
  t.inactivityTimeout = 2s;  // long enough that a loaded machine does not expire the other tests
  t.attachTickInterval = 20ms;
  t.sendTimeout = 100ms;
  return t;
}

struct attachFixture : ::testing::Test {
  // The registry gets the real clock but a scheduler that discards what it is handed, so it cannot
  // reap a session in the middle of a test.
  explicit attachFixture(sessionTimings timings = scaledTimings())
      : registry(terminalSessionRegistry::create(
            timings, [] { return std::chrono::steady_clock::now(); },
            [](std::chrono::steady_clock::duration, std::function<void()>) {})) {}

  // Members are built from top to bottom: the session needs the shell and the registry, the socket
  // needs this context's executor, and the bystander needs the session. Keep that order.
  asio::io_context io;
  std::shared_ptr<terminalSessionRegistry> registry;
  std::shared_ptr<fakeShell> shell = std::make_shared<fakeShell>();
  std::shared_ptr<terminalSession> session = newTerminalSession("u1", "abcdefgh", shell, registry);
  std::shared_ptr<oneShotSignal> context = std::make_shared<oneShotSignal>();
  std::shared_ptr<fakeWebSocket> ws = std::make_shared<fakeWebSocket>(io.get_executor());
  bool pumpReturned = false;
  // A second viewer that shows the notices the session records.
  std::shared_ptr<subscriberQueue> bystander = session->subscribe().queue;

  // Empties the bystander's queue on the way, so a second call sees only what arrived since.
  // Returns an empty string when nothing was queued.
  std::string lastNotice() {
    std::string last;
    while (auto chunk = bystander->tryTake()) last = std::string(boost::json::parse(*chunk).at("data").as_string());
    return last;
  }

  // This also runs after tests in which the session was closed already, so a second close has to
  // be accepted.
  ~attachFixture() override { session->closeWithMessage(""); }

  // `returned` is set only when the pump ends normally; an exception is rethrown out of io.run_for
  // instead. The flag must outlive the run.
  void startPump(std::shared_ptr<fakeWebSocket> socket, std::shared_ptr<oneShotSignal> ctx, bool* returned) {
    asio::co_spawn(io, attachTerminalSession(ctx, socket, session), [returned](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
      *returned = true;
    });
  }

  // Runs the pump against `script`; afterwards the browser side goes away so that the
  // reading coroutine ends too.
  void run(std::function<asio::awaitable<void>()> script) {
    startPump(ws, context, &pumpReturned);
    // `script` lives until run() returns, which matters because a coroutine made from a capturing
    // lambda reads its captures from the lambda object, not from its own frame.
    asio::co_spawn(io, script(), [this](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
      ws->failRead(error("browser gone"));
    });
    // run_for returns early once no work is left. A coroutine still waiting after 30 seconds
    // leaves the context unstopped, so a test that uses run() also proves that nothing is left
    // hanging.
    io.run_for(30s);
    ASSERT_TRUE(io.stopped()) << "something still waits";
  }

  // Waits (briefly) until `ready` holds.
  static asio::awaitable<void> until(std::function<bool()> ready) {
    // At most 1600 waits of 5 ms, about 8 seconds, well inside the 30 seconds of run(). A
    // condition that never holds is recorded as a failure, but the script goes on and can still
    // end.
    for (int i = 0; i < 1600 && !ready(); ++i) co_await sleepFor(5ms);
    EXPECT_TRUE(ready());
  }
};

TEST_F(attachFixture, sendsConnectedThenLiveOutputAndDisconnectClosesWithoutNotice) {
  run([this]() -> asio::awaitable<void> {
    co_await until([&] { return ws->writeCount() == 1; });
    session->addOutput("hello");
    co_await until([&] { return ws->writeCount() == 2; });
    ws->feed({.Type = "disconnect"});
    co_await until([&] { return pumpReturned; });
  });
  EXPECT_EQ(ws->writes(), (writeList{{"connected", "abcdefgh"}, {"output", "hello"}}));
  EXPECT_TRUE(session->closed());
  EXPECT_EQ(shell->closes(), 1);
}

TEST_F(attachFixture, outputDuringTheGreetingFollowsTheReplayInOrder) {
  session->addOutput("before;");
  // The hook adds output as the greeting is written, before the replay has gone out. "during;"
  // must then arrive exactly once and after "before;", neither lost between replay and live output
  // nor sent as both.
  ws->onWrite = [this](const std::string& text) {
    if (text.find("\"connected\"") != std::string::npos) session->addOutput("during;");
  };
  run([this]() -> asio::awaitable<void> {
    co_await until([&] { return ws->writeCount() == 3; });
    session->addOutput("after;");
    co_await until([&] { return ws->writeCount() == 4; });
    context->fire();
    co_await until([&] { return pumpReturned; });
  });
  EXPECT_EQ(ws->writes(), (writeList{{"connected", "abcdefgh"},
                                     {"output", "before;"},
                                     {"output", "during;"},
                                     {"output", "after;"}}));
  EXPECT_FALSE(session->closed()) << "a request that ends leaves the session running";
}

TEST_F(attachFixture, relaysInputAndResizeAndIgnoresOtherTypes) {
  auto created = session->lastInput();
  run([this, created]() -> asio::awaitable<void> {
    co_await until([&] { return ws->writeCount() == 1; });
    ws->feed({.Type = "input", .Data = ""});
    ws->feed({.Type = "resize"});
    // Types are compared with their case: "INPUT" is as unknown as "hello" and must not reach the
    // shell.
    ws->feed({.Type = "INPUT", .Data = "ignored"});
    for (const char* type : {"attach", "probe", "connect", "hello", ""}) ws->feed({.Type = type, .Data = "x"});
    ws->feed({.Type = "resize", .Cols = 120, .Rows = 40});
    // Messages are handled in order, so the second window change shows that everything fed before
    // it has been dealt with, and the check of lastInput covers all of it.
    co_await until([&] { return shell->windowChanges().size() == 2; });
    EXPECT_EQ(session->lastInput(), created) << "empty input and resize are no activity";
    ws->feed({.Type = "input", .Data = "ls\n"});
    co_await until([&] { return shell->input() == "ls\n"; });
    EXPECT_GT(session->lastInput(), created);
  });
  EXPECT_TRUE(pumpReturned);
  EXPECT_FALSE(session->closed()) << "the browser left; the session stays";
  // The resize fed without a size is expected to reach the shell as 80 by 24.
  std::vector<std::pair<int, int>> want = {{80, 24}, {120, 40}};
  EXPECT_EQ(shell->windowChanges(), want);
  EXPECT_EQ(shell->input(), "ls\n");
}

TEST_F(attachFixture, disconnectFromOneBrowserEndsEveryAttachment) {
  auto other = std::make_shared<fakeWebSocket>(io.get_executor());
  bool otherReturned = false;
  startPump(other, context, &otherReturned);
  run([&]() -> asio::awaitable<void> {
    co_await until([&] { return ws->writeCount() == 1 && other->writeCount() == 1; });
    session->addOutput("both");
    co_await until([&] { return ws->writeCount() == 2 && other->writeCount() == 2; });
    ws->feed({.Type = "disconnect"});
    co_await until([&] { return pumpReturned && otherReturned; });
    // run() fails the read of `ws` only; without this the reading coroutine of `other` would keep
    // the context busy until the 30 seconds are up.
    other->failRead(error("gone"));
  });
  EXPECT_EQ(other->writes(), (writeList{{"connected", "abcdefgh"}, {"output", "both"}}));
  EXPECT_TRUE(session->closed());
}

TEST_F(attachFixture, readFailuresEndTheAttachmentAndOnlyAnExpiredLimitClosesTheSession) {
  run([this]() -> asio::awaitable<void> {
    co_await until([&] { return ws->writeCount() == 1; });
    ws->feed({.Type = "input", .Data = "a"});
    ws->failRead(error("websocket: close 1001"));
    co_await until([&] { return pumpReturned; });
  });
  EXPECT_EQ(shell->input(), "a") << "a message read before the failure is still handled";
  EXPECT_FALSE(session->closed());

  auto second = std::make_shared<fakeWebSocket>(io.get_executor());
  bool returned = false;
  // The first run left the context stopped for lack of work, and a stopped context runs nothing
  // until it is restarted.
  io.restart();
  startPump(second, context, &returned);
  // The expired limit is wrapped in another error, so the pump has to find it inside the chain and
  // not just look at the outermost error.
  second->failRead(error::wrap("read", wsTimeLimitExpired()));
  io.run_for(5s);
  EXPECT_TRUE(returned);
  EXPECT_TRUE(session->closed());
  EXPECT_EQ(lastNotice(), "\r\n[velmora] session expired after 20 minutes of inactivity\r\n");
}

TEST_F(attachFixture, anIdleAttachmentExpiresAtTheFirstTickAfterTheTimeout) {
  auto started = std::chrono::steady_clock::now();
  run([this]() -> asio::awaitable<void> { co_await until([&] { return pumpReturned; }); });
  EXPECT_GE(std::chrono::steady_clock::now() - started, scaledTimings().inactivityTimeout);
  EXPECT_TRUE(session->closed());
  // The wording is fixed: it says 20 minutes although the limit here is 2 seconds.
  EXPECT_EQ(lastNotice(), "\r\n[velmora] session expired after 20 minutes of inactivity\r\n");
}

TEST_F(attachFixture, aFailedInputWriteClosesTheSessionWithItsReason) {
  // The error's trailing newline must not show up in the notice, which ends in its own line break.
  shell->failWrites(error("channel write failed\n"));
  run([this]() -> asio::awaitable<void> {
    co_await until([&] { return ws->writeCount() == 1; });
    ws->feed({.Type = "input", .Data = "x"});
    co_await until([&] { return pumpReturned; });
  });
  EXPECT_TRUE(session->closed());
  EXPECT_EQ(lastNotice(), "\r\n[velmora] terminal input failed: channel write failed\r\n");
}

TEST_F(attachFixture, aBrowserThatStopsReadingIsDetachedAfterTheSendLimit) {
  run([this]() -> asio::awaitable<void> {
    co_await until([&] { return ws->writeCount() == 1; });
    ws->hangWrites(true);
    session->addOutput("stuck");
    co_await until([&] { return pumpReturned; });
  });
  // Had the inactivity limit ended the attachment, the session would be closed; an open one shows
  // that the 100 ms send limit did it.
  EXPECT_FALSE(session->closed());
}

TEST_F(attachFixture, inputTheShellNeverTakesHoldsBackNeitherOutputNorTheBrowsersDeparture) {
  shell->hangWrites(true);
  run([this]() -> asio::awaitable<void> {
    co_await until([&] { return ws->writeCount() == 1; });
    ws->feed({.Type = "input", .Data = "pasted"});
    co_await sleepFor(20ms);
    session->addOutput("still flowing");
    co_await until([&] { return ws->writeCount() == 2; });
    ws->failRead(error("browser gone"));
    co_await until([&] { return pumpReturned; });
    EXPECT_FALSE(session->closed());
    // The hung write outlives the attachment. Unless it is let go, the context does not run out of
    // work and run() fails.
    shell->hangWrites(false);  // the shell takes the input at last
    co_await until([&] { return shell->input() == "pasted"; });
  });
  EXPECT_EQ(ws->writes(), (writeList{{"connected", "abcdefgh"}, {"output", "still flowing"}}));
  EXPECT_FALSE(session->closed());
}

TEST_F(attachFixture, inputTheShellDoesNotTakeIsHeldBackByBytesNotOnlyByCount) {
  shell->hangWrites(true);
  run([this]() -> asio::awaitable<void> {
    co_await until([&] { return ws->writeCount() == 1; });
    // Each paste is 100 KB: the inbound queue's byte budget, not its 16 places, stops
    // the reading after a few of them.
    for (int i = 0; i < 30; ++i) ws->feed({.Type = "input", .Data = std::string(100000, 'p')});
    // Long enough for the reader to come to a halt, yet short of the 2 s inactivity limit that
    // would close the session.
    co_await sleepFor(300ms);
    const std::size_t read = ws->messagesRead();
    EXPECT_GE(read, 3u);
    EXPECT_LE(read, 2u + inboundQueueBytes / 100000 + 1) << "one being written, the budget queued, one read on top";
    shell->hangWrites(false);
    co_await until([&] { return shell->input().size() == 30u * 100000; });
    EXPECT_EQ(ws->messagesRead(), 30u) << "everything is read once the shell takes input again";
  });
}

TEST_F(attachFixture, aBrowserThatLeavesWhileItsInputWaitsForTheShellIsDetachedByAFailedPing) {
  shell->hangWrites(true);
  run([this]() -> asio::awaitable<void> {
    co_await until([&] { return ws->writeCount() == 1; });
    // More than the inbound budget: reading pauses, and the page's departure waits
    // unread behind the input.
    for (int i = 0; i < 5; ++i) ws->feed({.Type = "input", .Data = std::string(100000, 'p')});
    ws->failRead(error("websocket: close 1001"));
    co_await until([&] { return ws->pings() >= 2; });
    EXPECT_FALSE(pumpReturned) << "a page that takes the pings stays attached";
    ws->breakWrites();
    co_await until([&] { return pumpReturned; });
    EXPECT_FALSE(session->closed()) << "the page left; the session stays";
    shell->hangWrites(false);  // the write under way still ends
    // Of the five pastes the test waits for the one that was being written when the page was
    // detached, hence 100,000 bytes and not 500,000.
    co_await until([&] { return shell->input().size() == 100000u; });
  });
  EXPECT_FALSE(session->closed());
}

TEST_F(attachFixture, inputTheShellNeverTakesStillExpiresAtTheInactivityLimit) {
  shell->hangWrites(true);
  run([this]() -> asio::awaitable<void> {
    co_await until([&] { return ws->writeCount() == 1; });
    // More than the inbound queue holds: the reader stops reading from the browser.
    for (int i = 0; i < 40; ++i) ws->feed({.Type = "input", .Data = "x"});
    co_await until([&] { return pumpReturned; });
    context->fire();  // the handler's end releases the reader waiting on the full queue
  });
  EXPECT_TRUE(session->closed());
  EXPECT_EQ(lastNotice(), "\r\n[velmora] session expired after 20 minutes of inactivity\r\n");
}

TEST_F(attachFixture, aSessionClosedElsewhereEndsTheAttachmentAfterItsNotice) {
  run([this]() -> asio::awaitable<void> {
    co_await until([&] { return ws->writeCount() == 1; });
    // The notice is queued as the session closes, so the pump must still write it out before it
    // returns.
    shell->events()->onShellEnd(error("Process exited with status 3"));
    co_await until([&] { return pumpReturned; });
  });
  EXPECT_EQ(ws->writes(), (writeList{{"connected", "abcdefgh"},
                                     {"output", "\r\n[velmora] ssh session ended: Process exited with status 3\r\n"}}));
}

TEST_F(attachFixture, aClosedSessionIsAnsweredWithAnError) {
  session->closeWithMessage("");
  run([this]() -> asio::awaitable<void> { co_await until([&] { return pumpReturned; }); });
  EXPECT_EQ(ws->writes(), (writeList{{"error", "terminal session closed"}}));
}

// A reader of the remote shell as the SSH side behaves: it reads as fast as the shell
// prints, pauses while every subscriber is backed up, and reads on when the shell is told
// that there is room again or, after `grace`, one chunk anyway.
struct floodingReader {
  std::shared_ptr<terminalSession> session;
  std::shared_ptr<fakeShell> shell;
  std::chrono::steady_clock::duration grace;
  int pauses = 0;
  int graceExpiries = 0;
  bool done = false;

  static std::string chunkText(int i) {
    std::string text = "line " + std::to_string(i) + ";";
    text.resize(100, '.');
    return text;
  }

  asio::awaitable<void> run(int chunks) {
    auto wake = std::make_shared<wakeSignal>(co_await asio::this_coro::executor);
    // The callback shares ownership of the signal because the shell may keep the callback after
    // this coroutine has ended.
    shell->onResume([wake] { wake->notify(); });
    for (int i = 0; i < chunks; ++i) {
      // Checked once per chunk, not in a loop: after a wait one chunk goes out even if the queues
      // are still full. While there is room nothing here suspends, so on the context's single
      // thread the pump cannot drain in between and the flood fills its queue.
      if (session->outputBackedUp()) {
        ++pauses;
        auto due = std::chrono::steady_clock::now() + grace;
        co_await wake->waitUntil(due);
        if (std::chrono::steady_clock::now() >= due) ++graceExpiries;
      }
      shell->events()->onOutput(chunkText(i));
    }
    done = true;
  }
};

// Floods take seconds under the sanitizers on a loaded machine: no inactivity limit
// may end them on the way.
struct attachFloodFixture : attachFixture {
  // Static because the constructor below calls it for the base class argument, before the object
  // itself is built.
  static sessionTimings floodTimings() {
    sessionTimings t = scaledTimings();
    t.inactivityTimeout = 10min;
    return t;
  }
  attachFloodFixture() : attachFixture(floodTimings()) {}
};

TEST_F(attachFloodFixture, aBrowserThatKeepsUpGetsEveryByteOfAFloodThatOutrunsItsQueue) {
  session->unsubscribe(bystander);
  const int chunks = 3000;  // far more than one queue holds: without the pause most are dropped
  // A grace longer than the test may run: the reader must be resumed by the draining.
  floodingReader reader{session, shell, 60s};
  std::string received;
  ws->onWrite = [&](const std::string& text) {
    auto o = boost::json::parse(text).as_object();
    if (o.at("type").as_string() == "output") received += std::string(o.at("data").as_string());
  };
  run([&]() -> asio::awaitable<void> {
    co_await until([&] { return ws->writeCount() == 1; });
    co_await reader.run(chunks);
    co_await until([&] { return received.size() == chunks * 100u; });
    context->fire();
    co_await until([&] { return pumpReturned; });
  });
  std::string want;
  for (int i = 0; i < chunks; ++i) want += floodingReader::chunkText(i);
  EXPECT_EQ(received.size(), want.size());
  // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of 300,000 bytes.
  EXPECT_TRUE(received == want) << "every chunk, in order";
  EXPECT_GT(reader.pauses, 0) << "the flood did outrun the queue";
  // With a grace of 60 seconds against a run of at most 30, the pauses must have ended by a wake
  // from the shell.
  EXPECT_EQ(reader.graceExpiries, 0);
  EXPECT_GT(shell->resumes(), 0);
}

TEST_F(attachFloodFixture, aBrowserThatStoppedReadingStillLosesChunksAndTheReplayMovesOn) {
  // The bystander never reads; the attached browser stops reading after the greeting,
  // so its send hangs until the send limit detaches it.
  floodingReader reader{session, shell, 5ms};
  run([&]() -> asio::awaitable<void> {
    co_await until([&] { return ws->writeCount() == 1; });
    ws->hangWrites(true);
    co_await reader.run(600);
    co_await until([&] { return pumpReturned; });
  });
  EXPECT_TRUE(reader.done);
  EXPECT_GT(reader.graceExpiries, 0) << "nothing drained, so only the grace let the reader on";
  std::vector<std::string> held;
  while (auto chunk = bystander->tryTake()) held.emplace_back(boost::json::parse(*chunk).at("data").as_string());
  ASSERT_EQ(held.size(), subscriberQueueSize) << "a full queue still drops";
  // The bystander was subscribed before chunk 0. A full queue keeps its old chunks and turns new
  // ones away, so it holds 0 to 255, while 256 to 599 were dropped for it.
  EXPECT_EQ(held.back(), floodingReader::chunkText(255));
  // The replay does not depend on the queues: a new subscriber must find chunk 599 in it, which
  // the bystander lost.
  auto late = session->subscribe();
  EXPECT_NE(late.replay.find(floodingReader::chunkText(599)), std::string::npos) << "the replay kept up";
  session->unsubscribe(late.queue);
  EXPECT_FALSE(session->closed());
}

}  // namespace
}  // namespace tesslin
