#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ipnetwork.h"

namespace tesslin {

// A parsed IP address: 4 bytes for IPv4, 16 bytes for IPv6.
using ipBytes = std::vector<std::uint8_t>;

// The canonical text of an address: IPv4 and IPv4-mapped IPv6 as dotted decimal,
// other IPv6 in RFC 5952 form.
std::string formatIPAddress(const ipBytes& address);

// The canonical address text of `text` (which may carry a port, brackets, a
// "::ffff:" prefix or a comma-separated tail), or an empty text when it names no
// usable address. Pure; any thread.
std::string normalizeIP(std::string_view text);

// True only when both texts normalise to the same non-empty address.
bool sameIP(std::string_view a, std::string_view b);

// The trusted-proxy list from the raw TESSLIN_TRUSTED_PROXIES value; logs each
// unusable entry and falls back to loopback-only trust. Never empty.
std::vector<ipNetwork> parseTrustedProxies(std::string_view raw);

// Whether `address` (any form normalizeIP accepts) lies inside one of `networks`.
bool isTrustedProxyAddr(std::string_view address, const std::vector<ipNetwork>& networks);

}  // namespace tesslin
