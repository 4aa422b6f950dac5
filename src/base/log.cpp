#include "base/log.h"
#include "base/detail/log.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tesslin {
namespace {

// Lines wait here for the writer thread. A client can make the service log at a rate
// of its choosing (every refused token is a line), and standard error may be a pipe
// that nobody drains: the queue is bounded and a full queue drops the line. Ordinary
// lines may take three quarters of it; the last quarter is kept for audit lines.
constexpr std::size_t maxQueuedLines = 4096;
constexpr std::size_t maxQueuedBytes = 1024 * 1024;
constexpr std::size_t maxQueuedOrdinaryLines = maxQueuedLines / 4 * 3;
constexpr std::size_t maxQueuedOrdinaryBytes = maxQueuedBytes / 4 * 3;
// How long the end of the process waits for the queue to reach standard error.
constexpr auto exitFlushLimit = std::chrono::seconds(5);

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
          std::string report = "[tesslin] log: " + std::to_string(dropped) +
                               " lines dropped while standard error was not keeping up";
          if (droppedAudit != 0) report += ", " + std::to_string(droppedAudit) + " of them audit lines";
          output(formatLine(report));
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

void logService(std::string_view text, logPriority priority) {
  std::string prefixed("[tesslin] ");
  prefixed.append(text);
  writer().enqueue(formatLine(prefixed), priority);
}

void logThrottle::log(std::string_view text, std::size_t linesPerSecond) {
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
  if (overdue != 0) logService(name_ + ": " + std::to_string(overdue) + " more in the same second, not logged");
  if (admitted) logService(text);
  if (firstHeldBack) writer().remindAt(secondEnd, this);
}

void logThrottle::logHeldBack() {
  std::uint64_t overdue = 0;
  {
    std::lock_guard lock(mu_);
    if (std::chrono::steady_clock::now() - secondStart_ >= std::chrono::seconds(1)) overdue = std::exchange(heldBack_, 0);
  }
  if (overdue != 0) logService(name_ + ": " + std::to_string(overdue) + " more in the same second, not logged");
}

void logFatal(std::string_view text) {
  logWriter& w = writer();
  (void)w.flush(exitFlushLimit);
  w.writeNow(formatLine(text));
  std::exit(1);
}

bool flushLog(std::chrono::milliseconds limit) { return writer().flush(limit); }

void setLogSink(std::function<void(std::string_view line)> sink) { writer().setSink(std::move(sink)); }

}  // namespace tesslin
