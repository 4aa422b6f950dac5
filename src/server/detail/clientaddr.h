#pragma once
// How the client address is worked out, for the access check and for tests and fuzzers.
#include <string>
#include <string_view>
#include <vector>

#include "server/clientaddr.h"

namespace tesslin {

// The networks of the usable entries, in order (possibly none); logs each unusable one.
std::vector<ipNetwork> parseTrustedProxyEntries(const std::vector<std::string>& entries);

// The last non-empty comma-separated element of a forwarding header, trimmed; or empty.
std::string lastForwardedValue(std::string_view value);

// The client's canonical address: the peer's address, or, when the peer is a
// trusted proxy, the last X-Forwarded-For element or else X-Real-IP when usable.
// `forwardedFor` and `realIP` are the values of the first header field of each
// name (empty when absent); `peerAddress` is "host:port" as the server reports it.
// Returns an empty text when no usable address is known. Pure; any thread.
std::string requestIP(std::string_view peerAddress, std::string_view forwardedFor, std::string_view realIP,
                      const std::vector<ipNetwork>& networks);

// The canonical text of an address: IPv4 and IPv4-mapped IPv6 as dotted decimal,
// other IPv6 in RFC 5952 form.
std::string formatIPAddress(const ipBytes& address);

// The canonical address text of `text` (which may carry a port, brackets, a
// "::ffff:" prefix or a comma-separated tail), or an empty text when it names no
// usable address. Pure; any thread.
std::string normalizeIP(std::string_view text);

// True only when both texts normalise to the same non-empty address.
bool sameIP(std::string_view a, std::string_view b);

}  // namespace tesslin
