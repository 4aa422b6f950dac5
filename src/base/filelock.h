#pragma once
#include <chrono>
#include <functional>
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
  // Takes the lock on `path`, waiting for another holder at most `wait` (0: one try),
  // creating the file with mode 0600 when it is missing. Refuses a symbolic link,
  // anything but a regular file, and a file owned by another user or that group or
  // others may read or write (someone else could open it and hold the lock for ever).
  // `progressed`, when given, is asked while the lock is held by others: true (they got
  // on with what the lock guards, a queue of holders rather than one that never lets go)
  // starts the wait afresh. A lock still held at the end of the wait fails with an error
  // wrapping errLockHeld(). With a `wait`, call it on the blocking pool, never on an
  // event-loop thread.
  static result<exclusiveFileLock> acquire(const std::string& path, std::chrono::milliseconds wait,
                                           const std::function<bool()>& progressed = nullptr);

  exclusiveFileLock(exclusiveFileLock&&) noexcept = default;
  exclusiveFileLock& operator=(exclusiveFileLock&&) noexcept = default;

 private:
  explicit exclusiveFileLock(fileDescriptor fd) : fd_(std::move(fd)) {}
  // Closing the descriptor releases the lock.
  fileDescriptor fd_;
};

// The sentinel in the error of a lock that another holder kept beyond the wait.
const error& errLockHeld();

}  // namespace tesslin
