#include "base/netaddress.h"

namespace tesslin {

result<hostPortPair> splitHostPort(std::string_view address) {
  auto fail = [&](std::string_view why) { return error("address " + std::string(address) + ": " + std::string(why)); };
  size_t lastColon = address.rfind(':');
  if (lastColon == std::string_view::npos) return fail("missing port in address");
  std::string_view host;
  size_t noOpenFrom = 0, noCloseFrom = 0;
  if (address.starts_with('[')) {
    size_t close = address.find(']');
    if (close == std::string_view::npos) return fail("missing ']' in address");
    if (close + 1 == address.size()) return fail("missing port in address");
    if (close + 1 != lastColon) {
      return fail(address[close + 1] == ':' ? "too many colons in address" : "missing port in address");
    }
    host = address.substr(1, close - 1);
    noOpenFrom = 1;
    noCloseFrom = close + 1;
  } else {
    host = address.substr(0, lastColon);
    if (host.find(':') != std::string_view::npos) return fail("too many colons in address");
  }
  if (address.substr(noOpenFrom).find('[') != std::string_view::npos) return fail("unexpected '[' in address");
  if (address.substr(noCloseFrom).find(']') != std::string_view::npos) return fail("unexpected ']' in address");
  return hostPortPair{std::string(host), std::string(address.substr(lastColon + 1))};
}

std::string joinHostPort(std::string_view host, std::string_view port) {
  std::string out;
  bool bracketed = host.find(':') != std::string_view::npos;
  if (bracketed) out.push_back('[');
  out.append(host);
  if (bracketed) out.push_back(']');
  out.push_back(':');
  out.append(port);
  return out;
}

std::string endpointText(const boost::asio::ip::tcp::endpoint& endpoint) {
  return joinHostPort(endpoint.address().to_string(), std::to_string(endpoint.port()));
}

std::optional<boost::asio::ip::address> parseIPAddress(std::string_view text) {
  // Asio reads a C string and takes a zone after '%': a NUL would cut the text short, and
  // a zone names an interface, not an address.
  if (text.empty() || text.find_first_of(std::string_view("%\0", 2)) != std::string_view::npos) return std::nullopt;
  boost::system::error_code ec;
  auto address = boost::asio::ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  return address;
}

std::vector<std::uint8_t> ipAddressBytes(const boost::asio::ip::address& address) {
  if (address.is_v4()) {
    auto bytes = address.to_v4().to_bytes();
    return {bytes.begin(), bytes.end()};
  }
  auto bytes = address.to_v6().to_bytes();
  return {bytes.begin(), bytes.end()};
}

}  // namespace tesslin
