#pragma once
// The session's output repair on its own, for tests.
#include <cstddef>
#include <string_view>

#include "session/terminalsession.h"

namespace tesslin {

// How many bytes at the end of `s` (0 to 3) start a UTF-8 character that is valid so far
// but not complete.
std::size_t incompleteUtf8Tail(std::string_view s);

}  // namespace tesslin
