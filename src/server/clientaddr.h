#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ipnetwork.h"

namespace tesslin {

// A parsed IP address: 4 bytes for IPv4, 16 bytes for IPv6.
using ipBytes = std::vector<std::uint8_t>;

// The trusted-proxy list from the raw TESSLIN_TRUSTED_PROXIES value; logs each
// unusable entry and falls back to loopback-only trust. Never empty.
std::vector<ipNetwork> parseTrustedProxies(std::string_view raw);

// Whether `address` (any form normalizeIP accepts) lies inside one of `networks`.
bool isTrustedProxyAddr(std::string_view address, const std::vector<ipNetwork>& networks);

}  // namespace tesslin
