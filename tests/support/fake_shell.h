#pragma once
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "session/registry.h"
#include "session/shell.h"

namespace tesslin::testing {

// A remote shell that records what the session asks of it; tests report output and the
// shell's end through events().
class fakeShell : public remoteShell {
 public:
  void start(std::shared_ptr<shellEvents> events) override {
    std::lock_guard lock(mu_);
    events_ = std::move(events);
  }
  boost::asio::awaitable<status> writeInput(std::string data) override {
    // A hung shell takes no input until it is released or closed.
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (!hangWrites_ || closes_ > 0) break;
      }
      boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(5));
      co_await pause.async_wait(boost::asio::use_awaitable);
    }
    std::lock_guard lock(mu_);
    if (hangWrites_) co_return error("ssh: shell is closed");
    if (writeFailure_) co_return *writeFailure_;
    input_ += data;
    co_return status{};
  }
  void windowChange(int cols, int rows) override {
    std::lock_guard lock(mu_);
    windowChanges_.emplace_back(cols, rows);
  }
  void resumeOutput() override {
    std::function<void()> resumed;
    {
      std::lock_guard lock(mu_);
      ++resumes_;
      resumed = onResume_;
    }
    if (resumed) resumed();
  }
  // Runs on every resumeOutput(), on the calling thread.
  void onResume(std::function<void()> callback) {
    std::lock_guard lock(mu_);
    onResume_ = std::move(callback);
  }
  int resumes() {
    std::lock_guard lock(mu_);
    return resumes_;
  }
  void close() override {
    std::lock_guard lock(mu_);
    ++closes_;
    events_.reset();  // the shell lets go of its owner once closed
  }

  std::shared_ptr<shellEvents> events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::string input() {
    std::lock_guard lock(mu_);
    return input_;
  }
  std::vector<std::pair<int, int>> windowChanges() {
    std::lock_guard lock(mu_);
    return windowChanges_;
  }
  int closes() {
    std::lock_guard lock(mu_);
    return closes_;
  }
  void failWrites(error e) {
    std::lock_guard lock(mu_);
    writeFailure_ = std::move(e);
  }
  // While set, input writes wait (like a shell whose window stays full); a close ends them.
  void hangWrites(bool hang) {
    std::lock_guard lock(mu_);
    hangWrites_ = hang;
  }

 private:
  std::mutex mu_;
  std::shared_ptr<shellEvents> events_;
  std::string input_;
  std::vector<std::pair<int, int>> windowChanges_;
  int closes_ = 0;
  int resumes_ = 0;
  std::function<void()> onResume_;
  std::optional<error> writeFailure_;
  bool hangWrites_ = false;
};

// A clock and timer queue that tests move by hand, in whole steps of time.
class manualTime {
 public:
  using clock = std::chrono::steady_clock;

  clock::time_point now() {
    std::lock_guard lock(mu_);
    return now_;
  }
  sessionClock sessionClockFn() {
    return [this] { return now(); };
  }
  terminalSessionRegistry::scheduler schedulerFn() {
    return [this](clock::duration delay, std::function<void()> task) {
      std::lock_guard lock(mu_);
      pending_.emplace(now_ + delay, std::move(task));
    };
  }
  // Moves the clock to `offset` from the start, running every task that falls due on the
  // way, each at its own time.
  void advanceTo(clock::duration offset) {
    const auto target = start_ + offset;
    for (;;) {
      std::function<void()> task;
      {
        std::lock_guard lock(mu_);
        auto it = pending_.begin();
        if (it == pending_.end() || it->first > target) {
          now_ = target;
          return;
        }
        now_ = it->first;
        task = std::move(it->second);
        pending_.erase(it);
      }
      task();
    }
  }

 private:
  std::mutex mu_;
  const clock::time_point start_ = clock::time_point(std::chrono::hours(1000));
  clock::time_point now_ = start_;
  std::multimap<clock::time_point, std::function<void()>> pending_;
};

}  // namespace tesslin::testing
