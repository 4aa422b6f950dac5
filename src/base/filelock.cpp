#include "base/filelock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <thread>

namespace tesslin {

const error& errLockHeld() {
  static const error held("held by another process");
  return held;
}

result<exclusiveFileLock> exclusiveFileLock::acquire(const std::string& path, std::chrono::milliseconds wait,
                                                     const std::function<bool()>& progressed) {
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
  // flock needs no more than read access: a lock file others may open is one they may hold.
  if ((info.st_mode & (S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH)) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
    return error("lock " + path + ": readable or writable by group or others (mode " + mode + ")");
  }
  // Tried without blocking, then again after short pauses until the wait is over: a
  // holder that never lets go costs this caller the wait, never more.
  auto until = std::chrono::steady_clock::now() + wait;
  auto pause = std::chrono::milliseconds(2);
  for (;;) {
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return exclusiveFileLock(std::move(fd));
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return fileError("lock", path, errno);
    auto now = std::chrono::steady_clock::now();
    if (now >= until && progressed && progressed()) until = now + wait;
    if (now >= until) return error("lock " + path + ": " + errLockHeld().message(), errLockHeld());
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, until - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

}  // namespace tesslin
