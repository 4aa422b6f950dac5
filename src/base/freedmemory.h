#pragma once
#include <cstddef>

namespace tesslin {

// While one of these lives on a thread, memory that thread frees is overwritten first.
// For libraries that free a secret without wiping it (libssh's import of an OpenSSH
// private key leaves the key's text and its decrypted private half in freed buffers).
// With the address sanitizer's allocator a free hook wipes each block the thread frees;
// with glibc's, freed memory is filled (M_PERTURB) in every thread while any scope is
// open, which needs glibc's per-thread cache off (the service turns it off at start).
// Nestable; any thread.
class freedMemoryWiping {
 public:
  freedMemoryWiping();
  ~freedMemoryWiping();
  freedMemoryWiping(const freedMemoryWiping&) = delete;
  freedMemoryWiping& operator=(const freedMemoryWiping&) = delete;
};

}  // namespace tesslin
