#pragma once
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tesslin {

struct hostPortPair {
  std::string host;
  std::string port;
};

// Splits "host:port" or "[host]:port" (the port is not checked): a bracketed host must be
// followed by ':' and the port, an unbracketed one may hold no colon, and no other
// brackets may appear. Fails with "address <address>: <reason>". Pure; any thread.
result<hostPortPair> splitHostPort(std::string_view address);

// Host and port joined by a colon, with brackets around a host that holds a colon (IPv6).
std::string joinHostPort(std::string_view host, std::string_view port);

// "address:port" of an endpoint, the address in brackets when it is IPv6.
std::string endpointText(const boost::asio::ip::tcp::endpoint& endpoint);

// Parses a bare IPv4 address (four decimal parts, no leading zeros) or IPv6 address. No
// zone, no brackets, no port, no white space. Returns nothing for anything else. Pure.
std::optional<boost::asio::ip::address> parseIPAddress(std::string_view text);

// The address's bytes: 4 for IPv4, 16 for IPv6 (an IPv4-mapped address keeps its 16).
std::vector<std::uint8_t> ipAddressBytes(const boost::asio::ip::address& address);

}  // namespace tesslin
