#include "base/detail/log.h"

#include <boost/json.hpp>
#include <unistd.h>

#include "base/audit.h"
#include "base/detail/audit.h"

#include <gtest/gtest.h>

#include "support/logcapture.h"

#include <chrono>
#include <cstdint>
#include <future>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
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

std::string textOf(const boost::json::object& object, std::string_view key) {
  auto found = object.find(key);
  return found != object.end() && found->value().is_string() ? std::string(found->value().as_string()) : "<none>";
}

// Lines as the writer sends them out, date and line end included.
class recordingSink {
 public:
  recordingSink() {
    setLogSink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  ~recordingSink() {
    setLogSink({});
    setLogFormat(logFormat::text);
  }
  std::vector<std::string> lines() {
    EXPECT_TRUE(flushLog());
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// The JSON form is for shippers: every line one object that parses on its own, whatever
// the values hold, with the event's fields as members; the text form of the same events
// is the one operators' tools already read.
TEST(log, jsonLinesAreOneObjectEachAndTextLinesStayAsTheyWere) {
  const std::string awkward = "a\"b\nc\\d \x01 \xff <tag> \u2028";
  for (logFormat format : {logFormat::text, logFormat::json}) {
    recordingSink sink;
    setLogFormat(format);
    logService("listening on http://127.0.0.1:9393");
    logAudit("login", {{"user", awkward}, {"port", std::int64_t{22}}, {"duration_s", 1.25}});
    logEvent(logLevel::warning, "token.rejected", "ws token reject: " + awkward,
             {{"endpoint", "ws"}, {"reason", awkward}});
    auto lines = sink.lines();
    ASSERT_EQ(lines.size(), 3u);
    if (format == logFormat::text) {
      const std::regex stamp(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )");
      for (const auto& line : lines) EXPECT_TRUE(std::regex_search(line, stamp, std::regex_constants::match_continuous));
      EXPECT_EQ(lines[0].substr(20), "[tesslin] listening on http://127.0.0.1:9393\n");
      EXPECT_EQ(lines[1].substr(20), "[tesslin] " + formatAuditLine("login", {{"user", awkward}, {"port", std::int64_t{22}},
                                                                            {"duration_s", 1.25}}) + "\n");
      EXPECT_EQ(lines[2].substr(20), "[tesslin] ws token reject: " + awkward + "\n");
      continue;
    }
    std::vector<boost::json::object> objects;
    for (const auto& line : lines) {
      ASSERT_TRUE(line.ends_with("}\n")) << line;
      // One line: nothing inside the object ends it.
      ASSERT_EQ(line.find('\n'), line.size() - 1) << line;
      boost::system::error_code ec;
      auto value = boost::json::parse(line, ec);
      ASSERT_FALSE(ec) << line;
      ASSERT_TRUE(value.is_object()) << line;
      objects.push_back(value.as_object());
    }
    const std::regex rfc3339(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d)");
    for (const auto& object : objects) {
      EXPECT_TRUE(std::regex_match(std::string(object.at("time").as_string()), rfc3339)) << object;
      EXPECT_EQ(object.at("pid").as_int64(), ::getpid());
    }
    EXPECT_EQ(textOf(objects[0], "level"), "info");
    EXPECT_EQ(textOf(objects[0], "event"), "service");
    EXPECT_EQ(textOf(objects[0], "message"), "listening on http://127.0.0.1:9393");
    EXPECT_EQ(textOf(objects[1], "event"), "audit.login");
    // Invalid UTF-8 becomes U+FFFD, as in every JSON text the service writes.
    const std::string expected = "a\"b\nc\\d \x01 \xef\xbf\xbd <tag> \u2028";
    EXPECT_EQ(textOf(objects[1], "user"), expected);
    EXPECT_EQ(objects[1].at("port").as_int64(), 22);
    EXPECT_EQ(objects[1].at("duration_s").as_double(), 1.25);
    EXPECT_FALSE(objects[1].contains("message"));
    EXPECT_EQ(textOf(objects[2], "level"), "warning");
    EXPECT_EQ(textOf(objects[2], "event"), "token.rejected");
    EXPECT_EQ(textOf(objects[2], "reason"), expected);
  }
}

// A flood of ordinary lines (refusals anybody can cause) cannot push the audit trail out
// of the queue: audit lines keep a share of it that ordinary lines never take.
TEST(log, auditLinesKeepTheirPlaceWhileOrdinaryLinesAreDropped) {
  stuckSink sink;
  for (int i = 0; i < 10000; ++i) logService("refused " + std::to_string(i));
  for (int i = 0; i < 200; ++i) logAudit("login", {{"user", "42"}, {"n", std::int64_t{i}}});
  sink.open();
  ASSERT_TRUE(flushLog());

  int audit = 0;
  long dropped = 0;
  const std::regex droppedLine(R"(.* \[tesslin\] log: (\d+) lines dropped while standard error was not keeping up\n)");
  for (const auto& line : sink.lines()) {
    std::smatch match;
    if (line.find("[tesslin] audit login user=\"42\" n=" + std::to_string(audit) + "\n") != std::string::npos) ++audit;
    if (std::regex_match(line, match, droppedLine)) dropped += std::stol(match[1]);
  }
  EXPECT_EQ(audit, 200) << "every audit line, in order";
  EXPECT_GT(dropped, 0) << "ordinary lines were dropped meanwhile, without audit lines among them";
}

// Lines of a throttled kind: a few a second, the rest counted once the second is over
// (also when no further line comes), and the next second has its own few.
TEST(log, aThrottledKindLogsAFewLinesASecondAndCountsTheRest) {
  testing::logCapture log;
  static logThrottle* throttle = new logThrottle("flood", "flood.not_logged");  // outlives the writer's reminder
  constexpr std::size_t total = 500;
  const auto started = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < total; ++i) {
    if (throttle->admit(3)) logService("flood " + std::to_string(i));
  }
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);

  const std::regex countLine(R"(\[tesslin\] flood: (\d+) more in the same second, not logged)");
  std::size_t logged = 0, counted = 0;
  auto tally = [&] {
    logged = counted = 0;
    for (const auto& line : log.lines()) {
      std::smatch match;
      if (line.starts_with("[tesslin] flood ")) ++logged;
      if (std::regex_match(line, match, countLine)) counted += std::stoul(match[1]);
    }
  };
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       tally(), logged + counted < total && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(logged + counted, total);
  EXPECT_GE(logged, 3u);
  EXPECT_LE(logged, 3u * static_cast<std::size_t>(seconds.count() + 2));
  EXPECT_EQ(log.lines().front(), "[tesslin] flood 0");

  // The count came after the second was over, so this line starts a new one.
  EXPECT_TRUE(throttle->admit(3));
  logService("after the flood");
  EXPECT_EQ(log.lines().back(), "[tesslin] after the flood");
}

}  // namespace
}  // namespace tesslin
