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

// Splits the text after a destination's '@' into host and port ("[v6]:port", "host:port" with a
// single colon and digits after it; anything else is all host). Refusals: "invalid ssh destination",
// "invalid user or host", "invalid port".
result<sshHostPort> splitSSHHostPort(std::string_view text);

}  // namespace tesslin
