#include "base/log.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>

namespace tesslin {
namespace {

std::mutex logMutex;
std::function<void(std::string_view)> logSink;

std::string formatLine(std::string_view text) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[80];
  std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", local.tm_year + 1900, local.tm_mon + 1,
                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  std::string line(stamp);
  line.append(text);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  return line;
}

void writeAll(const std::string& line) {
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace

void logLine(std::string_view text) {
  std::string line = formatLine(text);
  std::lock_guard lock(logMutex);
  if (logSink) {
    logSink(line);
    return;
  }
  writeAll(line);
}

void logService(std::string_view text) {
  std::string prefixed("[tesslin] ");
  prefixed.append(text);
  logLine(prefixed);
}

void logFatal(std::string_view text) {
  logLine(text);
  std::exit(1);
}

void setLogSink(std::function<void(std::string_view line)> sink) {
  std::lock_guard lock(logMutex);
  logSink = std::move(sink);
}

}  // namespace tesslin
