#pragma once
// A small data file that only the service's own user may have written: its folder and the
// file are owned by that user, writable by nobody else (no group or other write
// permission), and the file is a regular file reached without a symbolic link. Such a file
// is read whole and replaced whole, in one atomic step.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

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
// in the file's place. Blocks on the disk.
result<trustedFileContent> readTrustedFile(const std::string& path);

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

}  // namespace tesslin
