#pragma once
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace tesslin {

// The error's text with its first letter in lower case like the service's other texts
// ("no such file or directory"); a text that starts with an acronym ("SSL ...") is kept.
std::string errorText(const boost::system::error_code& ec);

// The system's reason for an errno value, as errorText writes it.
std::string systemErrorText(int errorNumber);

// "<operation> <path>: <reason>", the reason as systemErrorText writes it.
error fileError(std::string_view operation, std::string_view path, int errorNumber);

// Everything `fd` has left to read, or its first `maxBytes` and one byte more when there is
// more than that; a failed read gives fileError("read", path, errno).
result<std::string> readToEnd(int fd, std::string_view path, std::size_t maxBytes = SIZE_MAX);

// The whole file at `path`; fails with fileError("open", ...) or fileError("read", ...).
result<std::string> readWholeFile(const std::string& path);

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
  // Gives the descriptor up without closing it: the caller owns it from now on.
  int disown() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

}  // namespace tesslin
