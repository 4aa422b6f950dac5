#pragma once
// The parser's parts, for tests and fuzzers.
#include <string_view>

#include "sshtarget/command.h"

namespace tesslin {

// 1 to 32 bytes of ASCII letters, digits, '.', '_' and '-'.
bool isSafeSSHUser(std::string_view text);

// 1 to 253 bytes of ASCII letters, digits, '.', ':' and '-'.
bool isSafeSSHHost(std::string_view text);

// Not empty and only ASCII '0' to '9'.
bool isDecimalDigits(std::string_view text);

}  // namespace tesslin
