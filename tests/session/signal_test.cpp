#include "session/signal.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

namespace tesslin {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(oneShotSignal, fireWakesEveryWaiterOnceAndLaterWaitsReturnAtOnce) {
  asio::io_context io;
  auto strand = asio::make_strand(io);
  auto signal = std::make_shared<oneShotSignal>();
  std::atomic<int> woken{0};
  auto waiter = [signal, &woken]() -> asio::awaitable<void> {
    co_await signal->wait();
    ++woken;
  };
  asio::co_spawn(strand, waiter, asio::detached);
  asio::co_spawn(strand, waiter, asio::detached);
  // Runs on the strand after both waiters started and reached their wait.
  std::promise<int> bothWaiting;
  asio::post(strand, [&] { bothWaiting.set_value(woken.load()); });
  std::thread runner([&io] { io.run(); });
  EXPECT_EQ(bothWaiting.get_future().get(), 0);
  EXPECT_FALSE(signal->fired());
  signal->fire();  // from another thread than the waiters'
  signal->fire();
  runner.join();
  EXPECT_EQ(woken.load(), 2);
  EXPECT_TRUE(signal->fired());

  io.restart();
  asio::co_spawn(io, waiter, asio::detached);
  io.run();
  EXPECT_EQ(woken.load(), 3);
}

// The owner of a callback forgets it in its destructor and goes: once forget() returns,
// the callback must be over when another thread is running it, and must never run when
// fire() has not reached it yet.
TEST(oneShotSignal, aForgottenCallbackIsNeitherRunningNorStillToRunWhenForgetReturns) {
  oneShotSignal signal;
  std::promise<void> firstStarted;
  std::promise<void> letFirstEnd;
  std::atomic<bool> firstEnded{false};
  std::atomic<bool> secondRan{false};
  const std::uint64_t first = signal.onFire([&] {
    firstStarted.set_value();
    letFirstEnd.get_future().wait();
    // Gives a forget() that does not wait the time to return before this ends.
    std::this_thread::sleep_for(50ms);
    firstEnded = true;
  });
  const std::uint64_t second = signal.onFire([&] { secondRan = true; });
  std::uint64_t itself = 0;
  itself = signal.onFire([&] { signal.forget(itself); });  // on the firing thread: no wait

  std::thread firing([&] { signal.fire(); });
  firstStarted.get_future().wait();
  signal.forget(second);
  letFirstEnd.set_value();
  signal.forget(first);
  EXPECT_TRUE(firstEnded);
  firing.join();
  EXPECT_FALSE(secondRan);
}

// A stopped server's event loops are destroyed with coroutines still waiting; the signal
// they waited for may fire afterwards.
TEST(oneShotSignal, aWaitDestroyedWithItsEventLoopLeavesNothingBehindToRing) {
  auto signal = std::make_shared<oneShotSignal>();
  {
    asio::io_context io;
    asio::co_spawn(io, [signal]() -> asio::awaitable<void> { co_await signal->wait(); }, asio::detached);
    io.poll();
    ASSERT_FALSE(io.stopped()) << "the wait did not begin";
  }
  signal->fire();
}

TEST(wakeSignal, keepsOneNotificationGivenWhileNobodyWaitsAndWakesAtTheDeadlineOtherwise) {
  asio::io_context io;
  auto wake = std::make_shared<wakeSignal>(io.get_executor());
  std::vector<bool> notified;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        wake->notify();
        wake->notify();  // coalesces with the first
        for (int i = 0; i < 2; ++i) {
          const auto deadline = std::chrono::steady_clock::now() + 50ms;
          co_await wake->waitUntil(deadline);
          notified.push_back(std::chrono::steady_clock::now() < deadline);
        }
      },
      asio::detached);
  io.run();
  EXPECT_EQ(notified, (std::vector<bool>{true, false}));
}

// A wait that ended at its deadline must not cost the next notification.
TEST(wakeSignal, aNotificationAfterAWaitThatTimedOutIsKept) {
  asio::io_context io;
  auto wake = std::make_shared<wakeSignal>(io.get_executor());
  bool woken = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await wake->waitUntil(std::chrono::steady_clock::now() + 10ms);
        wake->notify();
        // Far beyond the test's patience: only the kept notification ends this wait.
        co_await wake->waitUntil(std::chrono::steady_clock::now() + 1h);
        woken = true;
      },
      asio::detached);
  io.run_for(10s);
  EXPECT_TRUE(woken);
}

}  // namespace
}  // namespace tesslin
