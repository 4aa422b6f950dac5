#pragma once
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "server/detail/attach.h"

namespace tesslin::testing {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
inline constexpr auto tupleAwaitable = asio::as_tuple(asio::use_awaitable);

inline asio::awaitable<void> sleepFor(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(tupleAwaitable);
}

// A WebSocket whose browser side the test plays: it feeds messages or a read failure
// and looks at what was written. Writes may be made to hang until their time limit.
class fakeWebSocket : public wsConnection {
 public:
  explicit fakeWebSocket(asio::any_io_executor executor) : reads_(executor, 64) {}

  // The browser sends `m` in wire form; an empty type is left out altogether.
  void feed(const wsMessage& m) {
    std::string text = encodeMessage(m);
    if (m.Type.empty()) text.replace(0, std::string_view("{\"type\":\"\",").size(), "{");
    feedText(std::move(text));
  }
  void feedText(std::string text) { reads_.try_send(boost::system::error_code{}, readResult{std::move(text), std::nullopt}); }
  void failRead(error e) { reads_.try_send(boost::system::error_code{}, readResult{{}, std::move(e)}); }
  void hangWrites(bool hang) { hangWrites_ = hang; }
  // The browser has gone without a word the service could read yet: writes and pings
  // fail from now on, as on a connection that was reset.
  void breakWrites() { brokenWrites_ = true; }
  std::function<void(const std::string&)> onWrite;

  asio::awaitable<status> readMessage(wsMessage& into, oneShotSignal& context) override {
    auto got = co_await (reads_.async_receive(tupleAwaitable) || context.wait());
    if (got.index() != 0) co_return error("context ended");
    auto& [ec, next] = std::get<0>(got);
    if (ec) co_return error("closed");
    if (next.failure) co_return *next.failure;
    ++messagesRead_;
    co_return decodeMessage(next.text, into);
  }

  asio::awaitable<status> writeText(std::shared_ptr<const std::string> text,
                                    std::optional<std::chrono::steady_clock::duration> limit,
                                    oneShotSignal& context) override {
    if (brokenWrites_) co_return error("write: connection reset by peer");
    if (hangWrites_) {
      if (!limit) co_await context.wait();
      else co_await (sleepFor(*limit) || context.wait());
      co_return error::wrap("write", wsTimeLimitExpired());
    }
    written_.push_back(*text);
    if (onWrite) onWrite(*text);
    co_return status{};
  }

  asio::awaitable<status> ping(std::chrono::steady_clock::duration limit, oneShotSignal& context) override {
    if (brokenWrites_) co_return error("ping: connection reset by peer");
    if (hangWrites_) {
      co_await (sleepFor(limit) || context.wait());
      co_return error::wrap("ping", wsTimeLimitExpired());
    }
    ++pings_;
    co_return status{};
  }

  // What was written, as (type, text member) pairs.
  std::vector<std::pair<std::string, std::string>> writes() const {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& w : written_) {
      EXPECT_EQ(w.back(), '\n');
      auto o = boost::json::parse(w).as_object();
      std::string type(o.at("type").as_string());
      std::string text;
      for (const char* key : {"data", "sessionId", "error"}) {
        if (o.contains(key)) text = std::string(o.at(key).as_string());
      }
      out.emplace_back(type, text);
    }
    return out;
  }
  std::size_t writeCount() const { return written_.size(); }
  // What was written, as the messages' JSON texts.
  const std::vector<std::string>& written() const { return written_; }
  // Messages the service has read so far.
  std::size_t messagesRead() const { return messagesRead_; }
  // Pings sent so far.
  int pings() const { return pings_; }

 private:
  struct readResult {
    std::string text;
    std::optional<error> failure;
  };
  asio::experimental::concurrent_channel<void(boost::system::error_code, readResult)> reads_;
  std::vector<std::string> written_;
  bool hangWrites_ = false;
  bool brokenWrites_ = false;
  std::size_t messagesRead_ = 0;
  int pings_ = 0;
};

}  // namespace tesslin::testing
