#pragma once
// The registry's key, for tests.
#include <string>
#include <string_view>

#include "session/registry.h"

namespace tesslin {

// Owner, one NUL byte, id: the registry key of a session.
std::string terminalSessionKey(std::string_view owner, std::string_view id);

}  // namespace tesslin
