#include "base/filelock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace tesslin {

result<exclusiveFileLock> exclusiveFileLock::acquire(const std::string& path) {
  // Read-only is enough for flock, and still opens on a read-only file system.
  // O_NONBLOCK keeps a planted FIFO from stalling the open; it does not affect flock.
  fileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  if (!fd.valid()) {
    if (errno == ELOOP) return error("lock " + path + ": is a symbolic link");
    return fileError("open", path, errno);
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return fileError("stat", path, errno);
  if (!S_ISREG(info.st_mode)) return error("lock " + path + ": not a regular file");
  if (info.st_uid != ::geteuid()) {
    return error("lock " + path + ": owned by uid " + std::to_string(info.st_uid) + ", not by this user (uid " +
                 std::to_string(::geteuid()) + ")");
  }
  while (::flock(fd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return fileError("lock", path, errno);
  }
  return exclusiveFileLock(std::move(fd));
}

}  // namespace tesslin
