#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>

namespace tesslin {

// How every line is written: `text` (the default) as described below, or `json`, one
// object per line for log shippers: {"time": RFC 3339 local time with its offset,
// "level", "event", "pid", then "message" or the event's own fields}.
enum class logFormat { text, json };

// Chooses the format; start-up only, before the first line (later lines switch at once).
void setLogFormat(logFormat format);
logFormat currentLogFormat();

enum class logLevel { info, warning, error, fatal };

// How a line fares in the log's queue when standard error does not keep up.
enum class logPriority {
  // Dropped once the queue is three-quarters full.
  ordinary,
  // The audit trail (base/audit.h): may fill the whole queue, so that ordinary lines,
  // which a client can cause at will, are dropped first.
  audit,
};

// One named field of a structured line: texts are quoted with escapes in both forms,
// numbers written as they are.
struct logField {
  std::string_view name;
  std::variant<std::string_view, std::int64_t, double> value;
};

// A line about one event ("audit.login", "token.rejected", "upgrade.failed"): in the
// text format exactly `text` with the service's prefix, as logService writes it; in the
// JSON format an object with the event's name, `level`, `text` as its "message" (left out
// when empty and there are fields) and `fields`. Any thread; queued like every line.
void logEvent(logLevel level, std::string_view event, std::string_view text,
              std::initializer_list<logField> fields = {}, logPriority priority = logPriority::ordinary);

// Writes one line to standard error: local "YYYY/MM/DD HH:MM:SS ", "[tesslin] ", the
// text, and a line feed unless the text ends with one. Any thread; never waits for the
// write: the line is queued for the log's own writer thread, and dropped when the queue
// is full for its priority (the writer then reports how many lines it lost). Queued
// lines are written before the process exits.
void logService(std::string_view text, logPriority priority = logPriority::ordinary);

// Writes the queued lines and then this one (without prefix, never dropped) and ends
// the process with exit status 1.
[[noreturn]] void logFatal(std::string_view text);

// Waits (at most `limit`) until every line logged before the call has been written;
// false when the time ran out (standard error may be a pipe that nobody reads).
bool flushLog(std::chrono::milliseconds limit = std::chrono::seconds(10));

// A kind of line that anybody who reaches the port can make the service write at a
// rate of their choosing (a refused token is one). A few of them are logged in one
// second; the rest are counted, and once that second is over one line (event `event`,
// field "held_back") says how many: "<name>: N more in the same second, not logged".
// Lives as long as the process (it is never destroyed): the log's writer thread keeps
// its address.
class logThrottle {
 public:
  logThrottle(std::string_view name, std::string_view event) : name_(name), event_(event) {}
  logThrottle(const logThrottle&) = delete;
  logThrottle& operator=(const logThrottle&) = delete;

  // True when a line of this kind may be logged now: fewer than `linesPerSecond` (0: no
  // limit) were in this second. Otherwise the line is counted. Any thread.
  bool admit(std::size_t linesPerSecond);
  // Logs the count of the lines held back in a second that is over. The log's writer
  // calls it when that second ends; any thread may.
  void logHeldBack();

 private:
  void logCount(std::uint64_t heldBack);

  const std::string name_;
  const std::string event_;
  std::mutex mu_;
  std::chrono::steady_clock::time_point secondStart_{};
  std::size_t logged_ = 0;
  std::uint64_t heldBack_ = 0;
};

}  // namespace tesslin
