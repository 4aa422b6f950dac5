#include "base/files.h"

#include <unistd.h>

#include <system_error>

namespace tesslin {

error fileError(std::string_view operation, std::string_view path, int errorNumber) {
  std::string reason = std::generic_category().message(errorNumber);
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z') reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
  std::string text(operation);
  text.append(" ").append(path).append(": ").append(reason);
  return error(std::move(text));
}

fileDescriptor& fileDescriptor::operator=(fileDescriptor&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

fileDescriptor::~fileDescriptor() {
  if (fd_ >= 0) ::close(fd_);
}

int fileDescriptor::release() {
  int rc = fd_ >= 0 ? ::close(fd_) : 0;
  fd_ = -1;
  return rc;
}

}  // namespace tesslin
