#pragma once
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace tesslin {

// The small pool that runs work which may block (host-key checks, which read and write
// the store file and may wait for its lock, held by another process too), so that no
// event-loop thread ever waits on the disk or on that lock. Nothing else runs on it:
// timers and periodic tasks have homes of their own.
boost::asio::thread_pool& blockingPool();

// The pool of CPU-bound work that users can make long (the key derivation of an
// encrypted private key), apart from the blocking pool so that it never delays a
// host-key check.
boost::asio::thread_pool& cpuBoundPool();

// Runs `work` on `pool` and resumes the calling coroutine on its own executor with the
// result. `work` must not throw.
template <class Function>
boost::asio::awaitable<std::invoke_result_t<Function>> runOnPool(boost::asio::thread_pool& pool, Function work) {
  using value = std::invoke_result_t<Function>;
  // co_spawn runs the work on a pool thread and resumes the caller on its own
  // executor. (Awaiting a plain post to the pool would resume on the caller's
  // executor before the work runs, so the work would block the event loop.)
  if constexpr (std::is_void_v<value>) {
    co_await boost::asio::co_spawn(
        pool, [&work]() -> boost::asio::awaitable<void> { work(); co_return; }, boost::asio::use_awaitable);
  } else {
    std::optional<value> out;
    co_await boost::asio::co_spawn(
        pool, [&work, &out]() -> boost::asio::awaitable<void> { out.emplace(work()); co_return; },
        boost::asio::use_awaitable);
    co_return std::move(*out);
  }
}

// Runs `work` on the blocking pool and resumes the calling coroutine on its own
// executor with the result. `work` must not throw.
template <class Function>
boost::asio::awaitable<std::invoke_result_t<Function>> runBlocking(Function work) {
  return runOnPool(blockingPool(), std::move(work));
}

}  // namespace tesslin
