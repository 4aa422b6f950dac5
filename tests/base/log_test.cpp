#include "base/detail/log.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

namespace tesslin {
namespace {

// A log destination that takes nothing until it is opened, like a standard error that
// nobody reads.
class stuckSink {
 public:
  stuckSink() {
    setLogSink([this](std::string_view line) {
      opened_.wait();
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  ~stuckSink() {
    open();
    setLogSink({});
  }
  void open() {
    if (!isOpen_) openedPromise_.set_value();
    isOpen_ = true;
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::promise<void> openedPromise_;
  std::shared_future<void> opened_ = openedPromise_.get_future().share();
  bool isOpen_ = false;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Logging never waits for the destination: while it takes nothing, lines beyond the
// queue are dropped and later counted in a line of their own.
TEST(log, aStuckDestinationDropsAndCountsLinesInsteadOfBlocking) {
  constexpr int total = 20000;
  stuckSink sink;
  auto logging = std::async(std::launch::async, [] {
    for (int i = 0; i < total; ++i) logService("refused " + std::to_string(i));
  });
  // Would never finish if a line waited for the destination.
  ASSERT_EQ(logging.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  sink.open();
  ASSERT_TRUE(flushLog());

  auto lines = sink.lines();
  ASSERT_FALSE(lines.empty());
  const std::regex stamped(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \[tesslin\] .*\n)");
  const std::regex dropped(R"(.* \[tesslin\] log: (\d+) lines dropped while standard error was not keeping up\n)");
  int written = 0;
  long reportedDropped = 0;
  std::string previous;
  for (const auto& line : lines) {
    EXPECT_TRUE(std::regex_match(line, stamped)) << line;
    std::smatch match;
    if (std::regex_match(line, match, dropped)) {
      reportedDropped += std::stol(match[1]);
      continue;
    }
    ++written;
  }
  EXPECT_GT(reportedDropped, 0);
  EXPECT_LT(written, total);
  EXPECT_EQ(written + reportedDropped, total);
  // What was kept is in order, starting with the first line.
  EXPECT_NE(lines.front().find("[tesslin] refused 0\n"), std::string::npos);
}

}  // namespace
}  // namespace tesslin
