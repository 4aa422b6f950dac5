#pragma once
#include <cstddef>
#include <string>

#include "base/trustedfile.h"
#include "knownhosts/store.h"

namespace tesslin {

// The largest store file read. One within every cap, with the longest owners and hosts
// (every byte a JSON escape), takes about 23 MB; a file beyond is refused like a broken
// one rather than read and trimmed.
inline constexpr std::size_t maxKnownHostsFileBytes = 32 * 1024 * 1024;

// The store file and its folder are trusted only when the service's own user owns them,
// nobody else may write them (no group or other write permission) and the file is a
// regular file reached without a symbolic link (base/trustedfile.h). Anything else is
// refused as unreadable: a store another user could have written cannot vouch for a host
// key.

// One store file with its cached content, its lock and the lock it shares with other
// processes, as trustedStoreFile keeps it: reads use the cache while the file is
// unchanged; a store file that cannot be read, does not decode or is not trusted makes the
// store unavailable (logged as "known-hosts store unavailable, refusing host keys until it
// is repaired: <reason>") until the file is usable again. The store read is normalised and
// brought within the caps. Thread-safe. Every call may block on the disk or on another
// process's update: call it on the blocking pool, never on an event-loop thread.
class knownHostsFile : public trustedStoreFile<knownHostsStore> {
 public:
  // The one object for `path` in this process, made on first use and kept for the
  // process's life.
  static knownHostsFile& at(const std::string& path);

  explicit knownHostsFile(std::string path);
};

}  // namespace tesslin
