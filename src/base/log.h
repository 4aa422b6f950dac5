#pragma once
#include <functional>
#include <string_view>

namespace tesslin {

// Writes one line to standard error: local "YYYY/MM/DD HH:MM:SS ", the text, and a
// line feed unless the text ends with one. Safe to call from any thread.
void logLine(std::string_view text);

// logLine with the service's "[tesslin] " prefix.
void logService(std::string_view text);

// Writes the line (without prefix) and ends the process with exit status 1.
[[noreturn]] void logFatal(std::string_view text);

// Tests: sends every whole line (date included) to `sink` instead of standard
// error; an empty function restores standard error.
void setLogSink(std::function<void(std::string_view line)> sink);

}  // namespace tesslin
