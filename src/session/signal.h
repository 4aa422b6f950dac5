#pragma once
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace tesslin {

// A signal that fires once and stays fired. Any number of coroutines, on any
// executors, may wait for it, before or after it fired. Thread-safe.
class oneShotSignal {
 public:
  oneShotSignal() = default;
  oneShotSignal(const oneShotSignal&) = delete;
  oneShotSignal& operator=(const oneShotSignal&) = delete;

  // Fires the signal; later calls do nothing. Runs the registered callbacks on this
  // thread, one after another.
  void fire();
  bool fired() const;

  // Runs `callback` once when the signal fires, on the firing thread, or right away on
  // this thread when it already has. Returns a handle for forget() (0 when run already).
  // The callback must be short and must not wait, nor call back into this signal.
  std::uint64_t onFire(std::function<void()> callback);
  // Drops a callback registered with onFire(). When it returns, the callback is neither
  // running nor going to run: one that fire() is running on another thread is waited
  // for, so that its owner may go (and the event loop of what it touches with it).
  void forget(std::uint64_t handle);

  // Completes when the signal has fired. Cancellable.
  boost::asio::awaitable<void> wait();

 private:
  mutable std::mutex mu_;
  bool fired_ = false;
  std::uint64_t nextHandle_ = 1;
  // In the order registered. While fire() runs them, a forgotten one is emptied in place.
  std::vector<std::pair<std::uint64_t, std::function<void()>>> callbacks_;
  // The callback fire() is running (0: none), and the thread that runs them.
  std::uint64_t running_ = 0;
  std::thread::id firingThread_;
  std::condition_variable callbackEnded_;
};

// A doorbell for one waiting coroutine: notify() from any thread wakes it, a
// notification given while nobody waits is kept (one at most). A waiter must look at
// every source it serves after each wake-up, because notifications coalesce.
class wakeSignal : public std::enable_shared_from_this<wakeSignal> {
 public:
  explicit wakeSignal(boost::asio::any_io_executor executor);
  // Any thread; never waits.
  void notify();
  // Waits until notified or until `deadline`; one waiter at a time, on the executor
  // given at construction, for a signal held by a shared_ptr. A deadline that passes
  // just as a notification arrives may leave one spurious wake-up behind.
  boost::asio::awaitable<void> waitUntil(std::chrono::steady_clock::time_point deadline);
  // Waits until notified; one waiter at a time, on the executor given at construction.
  boost::asio::awaitable<void> wait();
  // Notifies at `deadline`, replacing an earlier alarm. For a signal held by a
  // shared_ptr, called on its executor. Cheaper than waitUntil for a waiter that wakes
  // often but needs the time only now and then: the alarm stays set across wake-ups.
  void notifyAt(std::chrono::steady_clock::time_point deadline);

 private:
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> bell_;
  boost::asio::steady_timer timer_;
  boost::asio::steady_timer alarm_;
};

}  // namespace tesslin
