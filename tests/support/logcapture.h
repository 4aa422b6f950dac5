#pragma once
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "base/detail/log.h"

namespace tesslin::testing {

// Captures the process log for the lifetime of the object; lines without their
// date stamp and line end.
class logCapture {
 public:
  logCapture();
  ~logCapture();
  std::vector<std::string> lines() const;
  // The lines once there are at least `count`, or as they are after `limit`.
  std::vector<std::string> waitForLines(std::size_t count, std::chrono::milliseconds limit) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable added_;
  std::vector<std::string> lines_;
};

}  // namespace tesslin::testing
