#pragma once
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace tesslin {

// The small pool that runs work which may block (file writes under the host-key
// lock), so that no event-loop thread ever waits on the disk or on that lock.
boost::asio::thread_pool& blockingPool();

// Runs `work` on the blocking pool and resumes the calling coroutine on its own
// executor with the result. `work` must not throw.
template <class Function>
boost::asio::awaitable<std::invoke_result_t<Function>> runBlocking(Function work) {
  using value = std::invoke_result_t<Function>;
  auto executor = co_await boost::asio::this_coro::executor;
  // Hop to the pool, run, hop back to the caller's executor.
  co_await boost::asio::post(blockingPool().get_executor(), boost::asio::use_awaitable);
  if constexpr (std::is_void_v<value>) {
    work();
    co_await boost::asio::post(executor, boost::asio::use_awaitable);
  } else {
    value result = work();
    co_await boost::asio::post(executor, boost::asio::use_awaitable);
    co_return result;
  }
}

}  // namespace tesslin
