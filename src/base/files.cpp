#include "base/files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace tesslin {

std::string errorText(const boost::system::error_code& ec) {
  std::string text = ec.message();
  auto isUpper = [](char c) { return c >= 'A' && c <= 'Z'; };
  if (!text.empty() && isUpper(text[0]) && !(text.size() > 1 && isUpper(text[1]))) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

std::string systemErrorText(int errorNumber) {
  return errorText(boost::system::error_code(errorNumber, boost::system::generic_category()));
}

error fileError(std::string_view operation, std::string_view path, int errorNumber) {
  std::string text(operation);
  text.append(" ").append(path).append(": ").append(systemErrorText(errorNumber));
  return error(std::move(text));
}

result<std::string> readToEnd(int fd, std::string_view path, std::size_t maxBytes) {
  std::string content;
  char buffer[65536];
  for (;;) {
    if (content.size() > maxBytes) return content;
    const std::size_t room = maxBytes - content.size();
    const std::size_t want = room >= sizeof buffer ? sizeof buffer : room + 1;
    ssize_t n = ::read(fd, buffer, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fileError("read", path, errno);
    }
    if (n == 0) return content;
    content.append(buffer, static_cast<size_t>(n));
  }
}

result<std::string> readWholeFile(const std::string& path) {
  fileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return fileError("open", path, errno);
  return readToEnd(fd.get(), path);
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
