#include "support/logcapture.h"

#include "support/childprocess.h"

namespace tesslin::testing {

logCapture::logCapture() {
  setLogSink([this](std::string_view line) {
    std::lock_guard lock(mutex_);
    lines_.push_back(withoutLogStamp(line));
  });
}

logCapture::~logCapture() { setLogSink({}); }

std::vector<std::string> logCapture::lines() const {
  (void)flushLog();
  std::lock_guard lock(mutex_);
  return lines_;
}

}  // namespace tesslin::testing
