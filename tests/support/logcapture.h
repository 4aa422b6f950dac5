#pragma once
#include <mutex>
#include <string>
#include <vector>

#include "base/log.h"

namespace tesslin::testing {

// Captures the process log for the lifetime of the object; lines without their
// date stamp and line end.
class logCapture {
 public:
  logCapture();
  ~logCapture();
  std::vector<std::string> lines() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace tesslin::testing
