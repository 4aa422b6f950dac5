#include "base/log.h"
#include "base/detail/log.h"

#include <unistd.h>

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

namespace tesslin {
namespace {

// Lines wait here for the writer thread. A client can make the service log at a rate
// of its choosing (every refused token is a line), and standard error may be a pipe
// that nobody drains: the queue is bounded and a full queue drops the line.
constexpr std::size_t maxQueuedLines = 4096;
constexpr std::size_t maxQueuedBytes = 1024 * 1024;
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

  void enqueue(std::string line) {
    {
      std::lock_guard lock(mu_);
      if (queue_.size() >= maxQueuedLines || queuedBytes_ + line.size() > maxQueuedBytes) {
        ++dropped_;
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

  void setSink(std::function<void(std::string_view)> sink) {
    flush(exitFlushLimit);
    std::lock_guard lock(outputMu_);
    sink_ = std::move(sink);
  }

 private:
  void run() {
    std::deque<std::string> batch;
    for (;;) {
      std::uint64_t dropped = 0;
      std::uint64_t upTo = 0;
      {
        std::unique_lock lock(mu_);
        wake_.wait(lock, [&] { return !queue_.empty() || dropped_ != 0; });
        batch.swap(queue_);
        queuedBytes_ = 0;
        dropped = std::exchange(dropped_, 0);
        upTo = enqueued_;
      }
      {
        std::lock_guard lock(outputMu_);
        for (const auto& line : batch) output(line);
        if (dropped != 0) {
          output(formatLine("[tesslin] log: " + std::to_string(dropped) +
                            " lines dropped while standard error was not keeping up"));
        }
      }
      batch.clear();
      {
        std::lock_guard lock(mu_);
        written_ = upTo;
      }
      drained_.notify_all();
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
  std::uint64_t enqueued_ = 0;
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

void logLine(std::string_view text) { writer().enqueue(formatLine(text)); }

}  // namespace

void logService(std::string_view text) {
  std::string prefixed("[tesslin] ");
  prefixed.append(text);
  logLine(prefixed);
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
