#pragma once
#include <string>

#include "base/error.h"
#include "base/files.h"

namespace tesslin {

// An exclusive lock on a lock file, held until the object is destroyed. It excludes
// other processes (several instances sharing one panel root, a restart overlapping the
// old process, an operator's command) and, because each holder opens the file itself,
// other threads of this process too. The lock is an flock() on the file; the file is
// never written or removed.
class exclusiveFileLock {
 public:
  // Waits until the lock on `path` is held, creating the file with mode 0600 when it is
  // missing. Refuses a symbolic link, anything but a regular file and a file owned by
  // another user (someone else could then hold it for ever). Blocks for as long as
  // another holder keeps it: call it on the blocking pool, never on an event-loop thread.
  static result<exclusiveFileLock> acquire(const std::string& path);

  exclusiveFileLock(exclusiveFileLock&&) noexcept = default;
  exclusiveFileLock& operator=(exclusiveFileLock&&) noexcept = default;

 private:
  explicit exclusiveFileLock(fileDescriptor fd) : fd_(std::move(fd)) {}
  // Closing the descriptor releases the lock.
  fileDescriptor fd_;
};

}  // namespace tesslin
