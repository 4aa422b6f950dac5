#pragma once
#include <string>
#include <string_view>

#include "base/error.h"

namespace tesslin {

// "<operation> <path>: <reason>", the system's reason for `errorNumber` in lower case like
// the service's other texts.
error fileError(std::string_view operation, std::string_view path, int errorNumber);

// An owned file descriptor, closed once (by release() or the destructor).
class fileDescriptor {
 public:
  fileDescriptor() = default;
  explicit fileDescriptor(int fd) : fd_(fd) {}
  fileDescriptor(fileDescriptor&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  fileDescriptor& operator=(fileDescriptor&& other) noexcept;
  fileDescriptor(const fileDescriptor&) = delete;
  fileDescriptor& operator=(const fileDescriptor&) = delete;
  ~fileDescriptor();

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Closes now and gives close()'s result (a write error may only show up here).
  int release();

 private:
  int fd_ = -1;
};

}  // namespace tesslin
