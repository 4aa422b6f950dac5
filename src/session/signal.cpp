#include "session/signal.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>
#include <utility>

namespace tesslin {

namespace asio = boost::asio;
constexpr auto tupleAwaitable = asio::as_tuple(asio::use_awaitable);

void oneShotSignal::fire() {
  std::unique_lock lock(mu_);
  if (fired_) return;
  fired_ = true;
  firingThread_ = std::this_thread::get_id();
  // Taken one at a time, so that forget() still keeps one that has not been reached from
  // running. The list does not grow meanwhile: onFire() runs a late callback itself.
  for (auto& entry : callbacks_) {
    std::function<void()> callback = std::exchange(entry.second, nullptr);
    if (!callback) continue;
    running_ = entry.first;
    lock.unlock();
    callback();
    // Destroyed before forget() may return: what it holds goes with the callback.
    callback = nullptr;
    lock.lock();
    running_ = 0;
    callbackEnded_.notify_all();
  }
  callbacks_.clear();
}

bool oneShotSignal::fired() const {
  std::lock_guard lock(mu_);
  return fired_;
}

std::uint64_t oneShotSignal::onFire(std::function<void()> callback) {
  {
    std::lock_guard lock(mu_);
    if (!fired_) {
      std::uint64_t handle = nextHandle_++;
      callbacks_.emplace_back(handle, std::move(callback));
      return handle;
    }
  }
  callback();
  return 0;
}

void oneShotSignal::forget(std::uint64_t handle) {
  if (handle == 0) return;
  // Declared before the lock, so destroyed after it is released: what a callback holds
  // may have a destructor of any kind.
  std::function<void()> dropped;
  std::unique_lock lock(mu_);
  for (auto& entry : callbacks_) {
    if (entry.first == handle) {
      dropped = std::exchange(entry.second, nullptr);
      break;
    }
  }
  // Before the signal fires the entry goes; while it fires, emptied entries stay in place.
  if (!fired_) std::erase_if(callbacks_, [handle](const auto& entry) { return entry.first == handle; });
  // A callback that this thread is running (it forgets itself, or its work does) is not
  // waited for: that would never end.
  if (firingThread_ != std::this_thread::get_id()) {
    callbackEnded_.wait(lock, [&] { return running_ != handle; });
  }
}

asio::awaitable<void> oneShotSignal::wait() {
  // A waiter cancelled before it waits leaves quietly (a wait begun then would throw).
  const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  if (fired() || state.cancelled() != asio::cancellation_type::none) co_return;
  using channel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  // The executor is fetched in a statement of its own: GCC 12 mishandles temporaries
  // that share a full-expression with a co_await.
  auto executor = co_await asio::this_coro::executor;
  auto bell = std::make_shared<channel>(executor, 1);
  // Forgotten on every way out, also when this coroutine is destroyed without being
  // resumed (a stopped server's event loops destroy what waits on them): a channel whose
  // waiter has been abandoned with its loop must not be rung.
  struct forgetOnExit {
    oneShotSignal& signal;
    std::uint64_t handle;
    ~forgetOnExit() { signal.forget(handle); }
  } registered{*this, onFire([bell] { bell->try_send(boost::system::error_code{}); })};
  co_await bell->async_receive(tupleAwaitable);
}

wakeSignal::wakeSignal(asio::any_io_executor executor) : bell_(executor, 1), timer_(executor), alarm_(executor) {}

void wakeSignal::notify() { bell_.try_send(boost::system::error_code{}); }

asio::awaitable<void> wakeSignal::waitUntil(std::chrono::steady_clock::time_point deadline) {
  // The deadline rings the bell rather than cancelling the receive: with this Boost, a
  // receive cancelled on a channel that holds one notification leaves the channel
  // refusing the next try_send, and a notify() given before the next wait would be lost.
  timer_.expires_at(deadline);
  timer_.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
    if (ec) return;
    if (auto self = weak.lock()) self->notify();
  });
  co_await bell_.async_receive(tupleAwaitable);
  timer_.cancel();
}

asio::awaitable<void> wakeSignal::wait() { co_await bell_.async_receive(tupleAwaitable); }

void wakeSignal::notifyAt(std::chrono::steady_clock::time_point deadline) {
  alarm_.expires_at(deadline);
  alarm_.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
    if (ec) return;
    if (auto self = weak.lock()) self->notify();
  });
}

}  // namespace tesslin
