#pragma once
// Whole-file reading and writing of the store, under the trust rules of knownhosts/storefile.h:
// for knownHostsFile and for tests and fuzzers.
#include <cstdint>
#include <string>

#include "knownhosts/storefile.h"

namespace tesslin {

// Reads the store file at `path`. A missing or empty file is an empty store. A file that
// cannot be read, does not decode or is not trusted is an error. The store read is
// normalised and brought within the caps. Blocks on the disk.
result<knownHostsStore> loadKnownHosts(const std::string& path);

// Writes the store atomically: a new temporary file beside the path, created exclusively
// and never through a link, flushed, renamed over the path; then the folder is flushed.
// Missing folders are created with mode 0700; an untrusted folder is refused. Gives the
// number of bytes written. Takes no lock: a store others share is changed through
// knownHostsFile::update. Blocks on the disk.
result<int64_t> saveKnownHosts(const std::string& path, const knownHostsStore& store);

}  // namespace tesslin
