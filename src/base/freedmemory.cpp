#include "base/freedmemory.h"

#include <malloc.h>

#include <cstring>
#include <mutex>

#if defined(__SANITIZE_ADDRESS__)
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*mallocHook)(const volatile void*, std::size_t),
                                                         void (*freeHook)(const volatile void*));
extern "C" std::size_t __sanitizer_get_allocated_size(const volatile void* p);
#endif

namespace tesslin {

namespace {

thread_local int wipingScopes = 0;

#if defined(__SANITIZE_ADDRESS__)
void noMallocHook(const volatile void*, std::size_t) {}

// Runs before the allocator takes the block back, while it may still be written.
void wipeOnFree(const volatile void* block) {
  if (wipingScopes == 0 || block == nullptr) return;
  std::memset(const_cast<void*>(block), 0, __sanitizer_get_allocated_size(block));
}

void installHooks() {
  static std::once_flag once;
  std::call_once(once, [] { __sanitizer_install_malloc_and_free_hooks(noMallocHook, wipeOnFree); });
}
#else
std::mutex perturbMutex;
int perturbScopes = 0;
constexpr int perturbByte = 0xA5;
#endif

}  // namespace

freedMemoryWiping::freedMemoryWiping() {
  ++wipingScopes;
#if defined(__SANITIZE_ADDRESS__)
  installHooks();
#else
  std::lock_guard lock(perturbMutex);
  if (perturbScopes++ == 0) mallopt(M_PERTURB, perturbByte);
#endif
}

freedMemoryWiping::~freedMemoryWiping() {
  --wipingScopes;
#if !defined(__SANITIZE_ADDRESS__)
  std::lock_guard lock(perturbMutex);
  if (--perturbScopes == 0) mallopt(M_PERTURB, 0);
#endif
}

}  // namespace tesslin
