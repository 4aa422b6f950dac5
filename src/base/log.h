#pragma once
#include <chrono>
#include <cstdint>
#include <initializer_list>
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
              std::initializer_list<logField> fields = {});

// Writes one line to standard error: local "YYYY/MM/DD HH:MM:SS ", "[tesslin] ", the
// text, and a line feed unless the text ends with one. Any thread; never waits for the
// write: the line is queued for the log's own writer thread, and dropped when the queue
// is full (the writer then reports how many lines it lost). Queued lines are written
// before the process exits.
void logService(std::string_view text);

// Writes the queued lines and then this one (without prefix, never dropped) and ends
// the process with exit status 1.
[[noreturn]] void logFatal(std::string_view text);

// Waits (at most `limit`) until every line logged before the call has been written;
// false when the time ran out (standard error may be a pipe that nobody reads).
bool flushLog(std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace tesslin
