#pragma once
// A small data file that only the service's own user may have written: its folder and the
// file are owned by that user, writable by nobody else (no group or other write
// permission), and the file is a regular file reached without a symbolic link. Such a file
// is read whole and replaced whole, in one atomic step.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/filelock.h"
#include "base/log.h"

namespace tesslin {

// What identifies a file's content as last read or written.
struct trustedFileIdentity {
  bool exists = false;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t modNano = 0;
  std::int64_t size = 0;
  bool operator==(const trustedFileIdentity&) const = default;
};

struct trustedFileContent {
  // Nothing when the file (or its folder) does not exist.
  std::optional<std::string> bytes;
  trustedFileIdentity identity;
};

// The file's identity without reading it, after the trust checks; a missing file has
// exists false. Blocks on the disk.
result<trustedFileIdentity> trustedFileIdentityOf(const std::string& path);

// The whole file after the trust checks. Never follows a link and never stalls on a FIFO
// in the file's place. A file larger than `maxBytes` is refused without being read whole.
// Blocks on the disk.
result<trustedFileContent> readTrustedFile(const std::string& path, std::size_t maxBytes = SIZE_MAX);

// Creates `directory` and its missing ancestors with `mode`; existing ones are left alone.
status makeDirectories(const std::string& directory, unsigned mode);

// Replaces the file with `bytes`: a temporary file of its own beside it (mode 0600, created
// exclusively and never through a link), flushed, renamed over the path, then the folder
// flushed. A missing folder is created with mode 0700; an untrusted folder is refused. A
// crash leaves the old file or the new one, never a torn one. Takes no lock: callers that
// share the file serialise through exclusiveFileLock. Blocks on the disk.
result<trustedFileIdentity> writeTrustedFile(const std::string& path, std::string_view bytes);

// Removes the temporary files that writers killed in the middle of writeTrustedFile left
// beside `path`. Call it only while holding the file's lock.
void removeLeftoverTemporaryFiles(const std::string& path);

// The folder part of a path ("." when there is none).
std::string parentDirectory(const std::string& path);

// How long in all an update waits for a store's lock while other processes keep saving
// under it (a queue of updates on several instances): each save starts the wait for a
// holder that saves nothing afresh, up to this.
inline constexpr std::chrono::seconds storeLockWaitWhileSaving{30};

// How a store is kept in its trusted file.
template <class Store>
struct trustedStoreFormat {
  // The store's name in the log ("known-hosts store") and what is refused while it is
  // unavailable ("host keys").
  std::string_view name;
  std::string_view refusing;
  // The store in the file's bytes; an empty input (a missing file) is an empty store.
  result<Store> (*decode)(std::string_view bytes);
  std::string (*encode)(const Store& store);
  // The largest file read; a larger one is refused like a broken one.
  std::size_t maxBytes = SIZE_MAX;
};

// A store kept in one trusted file and shared with other processes: a cached copy, re-read
// while the file is unchanged (same device, inode, size and modification time) only when
// it changed, and every change made under the lock this process and others share (the
// file's path with ".lock" appended) and written with writeTrustedFile. A file that cannot
// be read, does not decode or is not trusted makes the store unavailable: every read and
// update fails with the reason, nothing writes the file, the reason is logged once per
// change, and the store is usable again as soon as the file is. Thread-safe. Every call
// may block on the disk or on another process's update: call it on the blocking pool,
// never on an event-loop thread.
template <class Store>
class trustedStoreFile {
 public:
  trustedStoreFile(std::string path, trustedStoreFormat<Store> format) : path_(std::move(path)), format_(format) {}
  trustedStoreFile(const trustedStoreFile&) = delete;
  trustedStoreFile& operator=(const trustedStoreFile&) = delete;

  const std::string& path() const { return path_; }

  // Calls `reader` with the current store; the error why the store is unavailable instead.
  status read(const std::function<void(const Store&)>& reader) {
    std::lock_guard lock(mu_);
    if (auto fresh = refresh(); !fresh) return fresh;
    reader(cache_);
    return {};
  }

  // Read-modify-write, excluding every other update in this process and in others: under
  // the lock, the file is re-read if it changed and `change` gets a private copy of the
  // store; when it returns true, the copy is saved and becomes the cached store. On any
  // error (store unavailable, lock, save) the file and the cache stay as they were. The
  // cross-process lock is waited for at most `lockWait` (0: one try; the error then wraps
  // errLockHeld()) while its holders save nothing, and afresh each time one has saved, up
  // to storeLockWaitWhileSaving in all; reads go on meanwhile: nothing of this process
  // waits behind an update that waits for the lock.
  status update(const std::function<bool(Store&)>& change, std::chrono::milliseconds lockWait) {
    trustedFileIdentity saved;
    {
      std::lock_guard lock(mu_);
      // Refused before anything is created in an untrusted folder.
      if (auto fresh = refresh(); !fresh) return fresh;
      if (auto made = makeDirectories(parentDirectory(path_), 0700); !made) return made;
      saved = seen_;
    }
    // Waited for without the cache's lock: reads, and the clean stop, do not wait for
    // another process's update. Holders that save are a queue to wait in.
    const auto waitEnds = std::chrono::steady_clock::now() + storeLockWaitWhileSaving;
    auto othersSaved = [&] {
      if (std::chrono::steady_clock::now() >= waitEnds) return false;
      auto now = identityNow();
      if (!now || *now == saved) return false;
      saved = *now;
      return true;
    };
    auto fileLock = exclusiveFileLock::acquire(path_ + ".lock", lockWait, othersSaved);
    if (!fileLock) return fileLock.err();
    std::lock_guard lock(mu_);
    // Another process may have saved since: change what is in the file now.
    if (auto fresh = refresh(); !fresh) return fresh;
    Store updated = cache_;
    if (!change(updated)) return {};
    removeLeftoverTemporaryFiles(path_);
    auto written = writeTrustedFile(path_, format_.encode(updated));
    if (!written) return written.err();
    cache_ = std::move(updated);
    seen_ = *written;
    loaded_ = true;
    return {};
  }

  // Waits for an update of this process that is reading or writing the file and lets no
  // other begin, for the rest of the process's life: the last step of a clean stop.
  void holdUntilExit() { mu_.lock(); }

  // What identifies the file's content now, after the trust checks, looked at without the
  // cache's lock.
  result<trustedFileIdentity> identityNow() const { return trustedFileIdentityOf(path_); }

 private:
  // mu_ held: brings the cache up to date with the file, or records why it cannot be.
  status refresh() {
    auto current = trustedFileIdentityOf(path_);
    if (!current) return unavailable(current.err());
    // While the store is unavailable the file is read again at every call: a repair may
    // change only what the identity compared here does not show (a permission, say).
    if (loaded_ && unavailable_.empty() && *current == seen_) return {};
    auto content = readTrustedFile(path_, format_.maxBytes);
    if (!content) return unavailable(content.err());
    auto decoded = format_.decode(content->bytes.value_or(std::string()));
    if (!decoded) return unavailable(error::wrap(path_, decoded.err()));
    cache_ = std::move(*decoded);
    seen_ = content->identity;
    loaded_ = true;
    if (!unavailable_.empty()) {
      unavailable_.clear();
      logService(std::string(format_.name) + " " + path_ + " is readable again");
    }
    return {};
  }

  error unavailable(error reason) {
    if (reason.message() != unavailable_) {
      unavailable_ = reason.message();
      logService(std::string(format_.name) + " unavailable, refusing " + std::string(format_.refusing) +
                 " until it is repaired: " + unavailable_);
    }
    return reason;
  }

  const std::string path_;
  const trustedStoreFormat<Store> format_;
  // Guards the cache. Taken after the cross-process lock (never while waiting for it),
  // and never while holding any other lock.
  std::mutex mu_;
  Store cache_;
  bool loaded_ = false;
  trustedFileIdentity seen_;
  // Why the store is unavailable, as last logged; empty while it is usable.
  std::string unavailable_;
};

}  // namespace tesslin
