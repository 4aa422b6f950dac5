#pragma once
// The address checks of the target policy, for the probe and the dialer and for tests.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include <optional>
#include <string>
#include <vector>

#include "sshtarget/policy.h"

namespace tesslin {

// The IPv4 address inside an IPv6 address that reaches IPv4: IPv4-mapped ::ffff:a.b.c.d,
// IPv4-compatible ::a.b.c.d (not :: or ::1), NAT64 64:ff9b::a.b.c.d and 6to4
// 2002:aabb:ccdd::/48. Nothing for any other address.
std::optional<boost::asio::ip::address_v4> embeddedIPv4(const boost::asio::ip::address_v6& address);

// True for 169.254.0.0/16, 100.100.100.200 and fd00:ec2::/32, also when an IPv4 address
// of them is embedded in an IPv6 form (embeddedIPv4); false for no address.
bool isForbiddenMetadataIP(const std::optional<boost::asio::ip::address>& address);

// isForbiddenMetadataIP, or inside one of the operator's `denied` networks (an IPv6 form
// with an embedded IPv4 address is checked by that address too).
bool isDeniedTargetIP(const std::optional<boost::asio::ip::address>& address, const std::vector<ipNetwork>& denied);

// The resolved-address check: resolves the host with `resolver` and returns
// errSSHTargetNotAllowed() when any address is forbidden (isDeniedTargetIP with `denied`).
// A failed lookup and an empty host are no error (the dial that follows decides).
boost::asio::awaitable<status> assertSSHHostNotMetadata(std::string host, hostResolver resolver = systemResolver(),
                                                        std::vector<ipNetwork> denied = {});

}  // namespace tesslin
