#include "support/logcapture.h"

#include "support/childprocess.h"

namespace tesslin::testing {

logCapture::logCapture() {
  setLogSink([this](std::string_view line) {
    std::lock_guard lock(mutex_);
    lines_.push_back(withoutLogStamp(line));
    added_.notify_all();
  });
}

logCapture::~logCapture() { setLogSink({}); }

std::vector<std::string> logCapture::lines() const {
  (void)flushLog();
  std::lock_guard lock(mutex_);
  return lines_;
}

std::vector<std::string> logCapture::waitForLines(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  added_.wait_for(lock, limit, [&] { return lines_.size() >= count; });
  return lines_;
}

}  // namespace tesslin::testing
