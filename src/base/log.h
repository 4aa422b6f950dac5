#pragma once
#include <chrono>
#include <string_view>

namespace tesslin {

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
