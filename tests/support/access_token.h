#pragma once
// Access tokens as the panel signs them, for tests that reach the service from loopback.
#include <chrono>
#include <string>
#include <string_view>

#include "server/token.h"

namespace tesslin::testing {

// The payload of a token for `user`, bound to `ip` and expiring `validFor` from now.
tokenPayload accessTokenPayload(std::string user, std::string ip = "127.0.0.1",
                                std::chrono::milliseconds validFor = std::chrono::minutes(10));

// A token signed with `secret` for `user`, bound to `ip` (the loopback client by
// default) and expiring `validFor` from now.
std::string accessToken(std::string_view secret, std::string user, std::string ip = "127.0.0.1",
                        std::chrono::milliseconds validFor = std::chrono::minutes(10));

}  // namespace tesslin::testing
