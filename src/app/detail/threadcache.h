#pragma once
// The tunable's rewriting on its own, for tests.
#include <optional>
#include <string>

#include "app/threadcache.h"

namespace tesslin {

// The GLIBC_TUNABLES value (`current`: its value now, null when unset) with the cache
// turned off; nothing when the value sizes the cache already, whoever set it.
std::optional<std::string> tunablesWithoutThreadCache(const char* current);

}  // namespace tesslin
