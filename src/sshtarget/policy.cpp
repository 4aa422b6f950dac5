#include "sshtarget/policy.h"

#include <algorithm>

#include "base/text.h"
#include "sshtarget/detail/policy.h"

namespace tesslin {

namespace {

bool isBlockedMetadataHost(std::string_view host) {
  return std::find(blockedMetadataHosts.begin(), blockedMetadataHosts.end(), host) != blockedMetadataHosts.end();
}

// An allow-list entry (already trimmed and lower-cased) against the lower-cased host.
bool entryAllowsHost(std::string_view entry, std::string_view host) {
  if (entry.starts_with("*.")) {
    std::string_view domain = entry.substr(2);
    if (host == domain) return true;
    return host.size() > domain.size() && host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.';
  }
  return host == entry;
}

}  // namespace

const error& errSSHTargetNotAllowed() {
  static const error notAllowed("ssh target is not allowed");
  return notAllowed;
}

status sshTargetAllowed(std::string_view /*user*/, std::string_view host, int /*port*/,
                        const std::vector<std::string>& allowedHosts) {
  std::string normalized = toLowerUnicode(trimSpace(host));
  if (normalized.empty()) return error("missing ssh host");
  // The block-list comes first so that no allow-list entry can admit a metadata name.
  if (isBlockedMetadataHost(normalized)) return error("ssh target is not allowed");
  if (allowedHosts.empty()) return {};
  for (const std::string& rawEntry : allowedHosts) {
    std::string entry = toLowerUnicode(trimSpace(rawEntry));
    if (entry.empty()) continue;
    if (entryAllowsHost(entry, normalized)) return {};
  }
  return error("ssh target is not in TESSLIN_ALLOWED_HOSTS");
}

std::optional<boost::asio::ip::address_v4> embeddedIPv4(const boost::asio::ip::address_v6& address) {
  const auto bytes = address.to_bytes();
  auto fromBytes = [&](std::size_t at) {
    return boost::asio::ip::address_v4({bytes[at], bytes[at + 1], bytes[at + 2], bytes[at + 3]});
  };
  auto zeroes = [&](std::size_t from, std::size_t to) {
    return std::all_of(bytes.begin() + from, bytes.begin() + to, [](unsigned char b) { return b == 0; });
  };
  if (address.is_v4_mapped()) return fromBytes(12);
  if (bytes[0] == 0x20 && bytes[1] == 0x02) return fromBytes(2);  // 6to4: 2002:aabb:ccdd::/48
  if (bytes[0] == 0x00 && bytes[1] == 0x64 && bytes[2] == 0xff && bytes[3] == 0x9b && zeroes(4, 12)) {
    return fromBytes(12);  // NAT64 well-known prefix 64:ff9b::/96
  }
  // IPv4-compatible ::a.b.c.d; :: and ::1 are IPv6's own addresses.
  if (zeroes(0, 12) && !address.is_unspecified() && !address.is_loopback()) return fromBytes(12);
  return std::nullopt;
}

namespace {

bool isForbiddenMetadataIPv4(const boost::asio::ip::address_v4& address) {
  const auto bytes = address.to_bytes();
  if (bytes[0] == 169 && bytes[1] == 254) return true;  // link-local, metadata services
  return address == boost::asio::ip::make_address_v4("100.100.100.200");
}

// Whether `network` (base and mask of 4 or 16 bytes) holds the address of the same family.
template <std::size_t N>
bool networkHolds(const ipNetwork& network, const std::array<unsigned char, N>& bytes) {
  if (network.base.size() != N || network.mask.size() != N) return false;
  for (std::size_t i = 0; i < N; ++i) {
    if ((bytes[i] & network.mask[i]) != (network.base[i] & network.mask[i])) return false;
  }
  return true;
}

bool inDeniedNetworks(const boost::asio::ip::address& address, const std::vector<ipNetwork>& denied) {
  for (const ipNetwork& network : denied) {
    if (address.is_v4() ? networkHolds(network, address.to_v4().to_bytes())
                        : networkHolds(network, address.to_v6().to_bytes())) {
      return true;
    }
  }
  return false;
}

}  // namespace

bool isForbiddenMetadataIP(const std::optional<boost::asio::ip::address>& address) {
  if (!address) return false;
  if (address->is_v4()) return isForbiddenMetadataIPv4(address->to_v4());
  const auto v6 = address->to_v6();
  // IPv6 forms that reach an IPv4 address are judged by that address.
  if (auto inner = embeddedIPv4(v6); inner && isForbiddenMetadataIPv4(*inner)) return true;
  auto bytes = v6.to_bytes();
  return bytes[0] == 0xfd && bytes[1] == 0x00 && bytes[2] == 0x0e && bytes[3] == 0xc2;
}

bool isDeniedTargetIP(const std::optional<boost::asio::ip::address>& address, const std::vector<ipNetwork>& denied) {
  if (!address) return false;
  if (isForbiddenMetadataIP(address)) return true;
  if (denied.empty()) return false;
  if (inDeniedNetworks(*address, denied)) return true;
  if (address->is_v6()) {
    if (auto inner = embeddedIPv4(address->to_v6())) return inDeniedNetworks(boost::asio::ip::address(*inner), denied);
  }
  return false;
}

boost::asio::awaitable<status> assertSSHHostNotMetadata(std::string host, hostResolver resolver,
                                                        std::vector<ipNetwork> denied) {
  std::string trimmed(trimSpace(host));
  if (trimmed.empty()) co_return status{};
  auto addresses = co_await resolver(trimmed);
  // A failed lookup is left to the dial, which fails on its own and is still guarded by the hook.
  if (!addresses) co_return status{};
  for (const auto& address : *addresses) {
    if (isDeniedTargetIP(address, denied)) co_return errSSHTargetNotAllowed();
  }
  co_return status{};
}

}  // namespace tesslin
