#include "base/log.h"
#include "base/detail/log.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/jsontext.h"

namespace tesslin {
namespace {

std::atomic<logFormat> chosenFormat{logFormat::text};

// Lines wait here for the writer thread. A client can make the service log at a rate
// of its choosing (every refused token is a line), and standard error may be a pipe
// that nobody drains: the queue is bounded and a full queue drops the line.
constexpr std::size_t maxQueuedLines = 4096;
constexpr std::size_t maxQueuedBytes = 1024 * 1024;
// Ordinary lines may take three quarters of the queue; the last quarter is kept for
// audit lines, so that a flood of ordinary lines cannot push the audit trail out.
constexpr std::size_t maxQueuedOrdinaryLines = maxQueuedLines / 4 * 3;
constexpr std::size_t maxQueuedOrdinaryBytes = maxQueuedBytes / 4 * 3;
// How long the end of the process waits for the queue to reach standard error.
constexpr auto exitFlushLimit = std::chrono::seconds(5);

std::string_view levelName(logLevel level) {
  switch (level) {
    case logLevel::info: return "info";
    case logLevel::warning: return "warning";
    case logLevel::error: return "error";
    case logLevel::fatal: return "fatal";
  }
  return "info";
}

void appendJsonValue(std::string& out, const std::variant<std::string_view, std::int64_t, double>& value) {
  if (auto text = std::get_if<std::string_view>(&value)) {
    appendJsonString(out, *text);
  } else if (auto number = std::get_if<std::int64_t>(&value)) {
    out.append(std::to_string(*number));
  } else {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.3f", std::get<double>(value));
    out.append(buffer);
  }
}

// RFC 3339 in local time with milliseconds and the zone's offset, "2026-12-29T19:20:05.042+01:00".
std::string rfc3339Now() {
  auto now = std::chrono::system_clock::now();
  std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  if (millis < 0) millis += 1000;
  std::tm local{};
  localtime_r(&seconds, &local);
  long offset = local.tm_gmtoff / 60;
  char sign = offset < 0 ? '-' : '+';
  if (offset < 0) offset = -offset;
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%03d%c%02ld:%02ld", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, static_cast<int>(millis),
                sign, offset / 60, offset % 60);
  return stamp;
}

// One JSON object and a line feed. Every text goes through appendJsonString, whose
// escapes keep a value from ending the line or the object.
std::string formatJsonLine(logLevel level, std::string_view event, std::string_view message,
                           std::initializer_list<logField> fields) {
  std::string line = "{\"time\":\"" + rfc3339Now() + "\",\"level\":\"";
  line.append(levelName(level));
  line.append("\",\"event\":");
  appendJsonString(line, event);
  line.append(",\"pid\":").append(std::to_string(::getpid()));
  if (!message.empty() || fields.size() == 0) {
    line.append(",\"message\":");
    appendJsonString(line, message);
  }
  for (const auto& field : fields) {
    line.push_back(',');
    appendJsonString(line, field.name);
    line.push_back(':');
    appendJsonValue(line, field.value);
  }
  line.append("}\n");
  return line;
}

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

// One queue, drained by one thread that does every write. Callers never wait for the
// write itself, only for the queue's short lock.
class logWriter {
 public:
  logWriter() : thread_([this] { run(); }) { thread_.detach(); }

  void enqueue(std::string line, logPriority priority) {
    const bool audit = priority == logPriority::audit;
    const std::size_t lineCap = audit ? maxQueuedLines : maxQueuedOrdinaryLines;
    const std::size_t byteCap = audit ? maxQueuedBytes : maxQueuedOrdinaryBytes;
    {
      std::lock_guard lock(mu_);
      if (queue_.size() >= lineCap || queuedBytes_ + line.size() > byteCap) {
        ++dropped_;
        if (audit) ++droppedAudit_;
        return;
      }
      queuedBytes_ += line.size();
      queue_.push_back(std::move(line));
      ++enqueued_;
    }
    wake_.notify_one();
  }

  // Waits until every line queued before the call has been written, or `limit` passed.
  bool flush(std::chrono::steady_clock::duration limit) {
    std::unique_lock lock(mu_);
    const std::uint64_t target = enqueued_;
    return drained_.wait_for(lock, limit, [&] { return written_ >= target && dropped_ == 0; });
  }

  // Writes at once, in the writer's order (after a flush): for the fatal line, which
  // must reach standard error even when the queue is full.
  void writeNow(const std::string& line) {
    std::lock_guard lock(outputMu_);
    output(line);
  }

  // Has `throttle` log what it held back once `secondEnd` has come.
  void remindAt(std::chrono::steady_clock::time_point secondEnd, logThrottle* throttle) {
    {
      std::lock_guard lock(mu_);
      reminders_.emplace_back(secondEnd, throttle);
    }
    wake_.notify_one();
  }

  void setSink(std::function<void(std::string_view)> sink) {
    flush(exitFlushLimit);
    std::lock_guard lock(outputMu_);
    sink_ = std::move(sink);
  }

 private:
  void run() {
    std::deque<std::string> batch;
    std::vector<logThrottle*> due;
    for (;;) {
      std::uint64_t dropped = 0;
      std::uint64_t droppedAudit = 0;
      std::uint64_t upTo = 0;
      {
        std::unique_lock lock(mu_);
        waitForWork(lock);
        const auto now = std::chrono::steady_clock::now();
        std::erase_if(reminders_, [&](const auto& reminder) {
          if (reminder.first > now) return false;
          due.push_back(reminder.second);
          return true;
        });
        batch.swap(queue_);
        queuedBytes_ = 0;
        dropped = std::exchange(dropped_, 0);
        droppedAudit = std::exchange(droppedAudit_, 0);
        upTo = enqueued_;
      }
      {
        std::lock_guard lock(outputMu_);
        for (const auto& line : batch) output(line);
        if (dropped != 0) {
          std::string text = "log: " + std::to_string(dropped) +
                             " lines dropped while standard error was not keeping up";
          if (droppedAudit != 0) text += ", " + std::to_string(droppedAudit) + " of them audit lines";
          output(chosenFormat.load() == logFormat::json
                     ? formatJsonLine(logLevel::warning, "log.dropped", text,
                                      {{"dropped", std::int64_t(dropped)}, {"dropped_audit", std::int64_t(droppedAudit)}})
                     : formatLine("[tesslin] " + text));
        }
      }
      batch.clear();
      {
        std::lock_guard lock(mu_);
        written_ = upTo;
      }
      drained_.notify_all();
      // Their counts are queued like any line and written in the next round.
      for (logThrottle* throttle : due) throttle->logHeldBack();
      due.clear();
    }
  }

  // Under mu_: until there are lines to write, or a throttle's second is over.
  void waitForWork(std::unique_lock<std::mutex>& lock) {
    for (;;) {
      if (!queue_.empty() || dropped_ != 0) return;
      if (reminders_.empty()) {
        wake_.wait(lock);
        continue;
      }
      auto first = std::min_element(reminders_.begin(), reminders_.end())->first;
      if (std::chrono::steady_clock::now() >= first) return;
      wake_.wait_until(lock, first);
    }
  }

  // Under outputMu_.
  void output(const std::string& line) {
    if (sink_) {
      sink_(line);
      return;
    }
    writeAll(line);
  }

  std::mutex mu_;  // the queue and its counters
  std::condition_variable wake_;
  std::condition_variable drained_;
  std::deque<std::string> queue_;
  std::size_t queuedBytes_ = 0;
  std::uint64_t dropped_ = 0;
  std::uint64_t droppedAudit_ = 0;
  std::uint64_t enqueued_ = 0;
  std::vector<std::pair<std::chrono::steady_clock::time_point, logThrottle*>> reminders_;
  std::uint64_t written_ = 0;
  std::mutex outputMu_;  // the sink, and the order of the lines on their way out
  std::function<void(std::string_view)> sink_;
  std::thread thread_;
};

logWriter& writer() {
  // Never destroyed: threads may still log while the process ends.
  static logWriter* instance = [] {
    auto* made = new logWriter();
    std::atexit([] { (void)writer().flush(exitFlushLimit); });
    return made;
  }();
  return *instance;
}


}  // namespace

void setLogFormat(logFormat format) { chosenFormat.store(format); }

logFormat currentLogFormat() { return chosenFormat.load(); }

void logEvent(logLevel level, std::string_view event, std::string_view text, std::initializer_list<logField> fields,
              logPriority priority) {
  if (chosenFormat.load() == logFormat::json) {
    writer().enqueue(formatJsonLine(level, event, text, fields), priority);
    return;
  }
  std::string prefixed("[tesslin] ");
  prefixed.append(text);
  writer().enqueue(formatLine(prefixed), priority);
}

void logService(std::string_view text, logPriority priority) { logEvent(logLevel::info, "service", text, {}, priority); }

bool logThrottle::admit(std::size_t linesPerSecond) {
  const auto now = std::chrono::steady_clock::now();
  std::uint64_t overdue = 0;  // held back in a second that is over
  bool admitted = false;
  bool firstHeldBack = false;
  std::chrono::steady_clock::time_point secondEnd;
  {
    std::lock_guard lock(mu_);
    if (now - secondStart_ >= std::chrono::seconds(1)) {
      overdue = std::exchange(heldBack_, 0);
      secondStart_ = now;
      logged_ = 0;
    }
    if (linesPerSecond == 0 || logged_ < linesPerSecond) {
      ++logged_;
      admitted = true;
    } else if (heldBack_++ == 0) {
      firstHeldBack = true;
      secondEnd = secondStart_ + std::chrono::seconds(1);
    }
  }
  // Logged outside the lock: the writer thread calls logHeldBack.
  if (overdue != 0) logCount(overdue);
  if (firstHeldBack) writer().remindAt(secondEnd, this);
  return admitted;
}

void logThrottle::logHeldBack() {
  std::uint64_t overdue = 0;
  {
    std::lock_guard lock(mu_);
    if (std::chrono::steady_clock::now() - secondStart_ >= std::chrono::seconds(1)) overdue = std::exchange(heldBack_, 0);
  }
  if (overdue != 0) logCount(overdue);
}

void logThrottle::logCount(std::uint64_t heldBack) {
  logEvent(logLevel::warning, event_, name_ + ": " + std::to_string(heldBack) + " more in the same second, not logged",
           {{"held_back", static_cast<std::int64_t>(heldBack)}});
}

void logFatal(std::string_view text) {
  logWriter& w = writer();
  (void)w.flush(exitFlushLimit);
  w.writeNow(chosenFormat.load() == logFormat::json ? formatJsonLine(logLevel::fatal, "fatal", text, {})
                                                    : formatLine(text));
  std::exit(1);
}

bool flushLog(std::chrono::milliseconds limit) { return writer().flush(limit); }

void setLogSink(std::function<void(std::string_view line)> sink) { writer().setSink(std::move(sink)); }

}  // namespace tesslin
