#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "base/error.h"
#include "knownhosts/store.h"

namespace tesslin {

// The largest store file read. One within every cap, with the longest owners and hosts
// (every byte a JSON escape), takes about 23 MB; a file beyond is refused like a broken
// one rather than read and trimmed.
inline constexpr std::size_t maxKnownHostsFileBytes = 32 * 1024 * 1024;

// How long in all an update waits for the store's lock while other processes keep saving
// under it (a queue of first uses on several instances): each save starts the wait for a
// holder that saves nothing afresh, up to this.
inline constexpr std::chrono::seconds storeLockWaitWhileSaving{30};

// The store file and its folder are trusted only when the service's own user owns them,
// nobody else may write them (no group or other write permission) and the file is a
// regular file reached without a symbolic link. Anything else is refused as unreadable:
// a store another user could have written cannot vouch for a host key.

// One store file with its cached content, its lock and the lock it shares with other
// processes (the file's path with ".lock" appended). Reads use the cache while the file is
// unchanged (same device, inode, size and modification time) and re-read it otherwise.
// A store file that cannot be read, does not decode or is not trusted makes the store
// unavailable: every read and update fails with the reason, nothing writes the file, the
// reason is logged once per change, and the store is usable again as soon as the file is.
// Thread-safe. Every call may block on the disk or on another process's update: call it
// on the blocking pool, never on an event-loop thread.
class knownHostsFile {
 public:
  // The one object for `path` in this process, made on first use and kept for the
  // process's life.
  static knownHostsFile& at(const std::string& path);

  explicit knownHostsFile(std::string path);
  knownHostsFile(const knownHostsFile&) = delete;
  knownHostsFile& operator=(const knownHostsFile&) = delete;

  const std::string& path() const { return path_; }

  // Calls `reader` with the current store; the error why the store is unavailable instead.
  status read(const std::function<void(const knownHostsStore&)>& reader);

  // Read-modify-write, excluding every other update in this process and in others: under
  // the lock, the file is re-read if it changed and `change` gets a private copy of the
  // store; when it returns true, the copy is saved and becomes the cached store. On any
  // error (store unavailable, lock, save) the file and the cache stay as they were. The
  // cross-process lock is waited for at most `lockWait` (0: one try; the error then wraps
  // errLockHeld()) while its holders save nothing, and afresh each time one has saved, up
  // to storeLockWaitWhileSaving in all; reads go on meanwhile: nothing of this process
  // waits behind an update that waits for the lock.
  status update(const std::function<bool(knownHostsStore&)>& change, std::chrono::milliseconds lockWait);

  // Waits for an update of this process that is reading or writing the file and lets no
  // other begin, for the rest of the process's life: the last step of a clean stop.
  void holdUntilExit() { mu_.lock(); }

  // What identifies the file's content as last read or written.
  struct fileIdentity {
    bool exists = false;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t modNano = 0;
    std::int64_t size = 0;
    bool operator==(const fileIdentity&) const = default;
  };

  // What identifies the file's content now, after the trust checks, looked at without the
  // cache's lock.
  result<fileIdentity> identityNow() const;

 private:
  // mu_ held: brings the cache up to date with the file, or records why it cannot be.
  status refresh();
  void noteUnavailable(const error& reason);
  void noteAvailable();

  const std::string path_;
  // Guards the cache. Taken after the cross-process lock (never while waiting for it),
  // and never while holding any other lock.
  std::mutex mu_;
  knownHostsStore cache_;
  bool loaded_ = false;
  fileIdentity seen_;
  // Why the store is unavailable, as last logged; empty while it is usable.
  std::string unavailable_;
};

}  // namespace tesslin
