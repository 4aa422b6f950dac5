#include "server/clientaddr.h"

#include <cstdio>

#include "base/error.h"
#include "base/log.h"
#include "base/netaddress.h"
#include "base/text.h"
#include "server/detail/clientaddr.h"

namespace tesslin {
namespace {

std::optional<ipBytes> parseIPBytes(std::string_view text) {
  auto address = parseIPAddress(text);
  if (!address) return std::nullopt;
  return ipAddressBytes(*address);
}

bool isMappedIPv4(const ipBytes& a) {
  if (a.size() != 16) return false;
  for (size_t i = 0; i < 10; ++i) {
    if (a[i] != 0) return false;
  }
  return a[10] == 0xff && a[11] == 0xff;
}

// The 4-byte form of an IPv4 or IPv4-mapped address; other addresses unchanged.
ipBytes toFourBytesIfIPv4(const ipBytes& a) {
  if (isMappedIPv4(a)) return ipBytes(a.begin() + 12, a.end());
  return a;
}

ipBytes fullMask(size_t length) { return ipBytes(length, 0xff); }

ipBytes prefixMask(size_t length, unsigned prefix) {
  ipBytes mask(length, 0);
  for (size_t i = 0; i < length && prefix > 0; ++i) {
    unsigned bits = prefix >= 8 ? 8 : prefix;
    mask[i] = static_cast<std::uint8_t>(0xff00 >> bits);
    prefix -= bits;
  }
  return mask;
}

bool networkContains(const ipNetwork& network, const ipBytes& address) {
  ipBytes base = network.base;
  ipBytes mask = network.mask;
  if (isMappedIPv4(base)) base = ipBytes(base.begin() + 12, base.end());
  if (mask.size() == 16 && base.size() == 4) mask = ipBytes(mask.begin() + 12, mask.end());
  if (mask.size() != base.size()) return false;
  ipBytes ip = toFourBytesIfIPv4(address);
  if (ip.size() != base.size()) return false;
  for (size_t i = 0; i < ip.size(); ++i) {
    if ((ip[i] & mask[i]) != (base[i] & mask[i])) return false;
  }
  return true;
}

// CIDR notation: address (no zone), "/", decimal prefix within the address's bits.
// An IPv4-mapped address keeps its 16 bytes here.
result<ipNetwork> parseCIDR(std::string_view text) {
  error invalid("invalid CIDR address: " + std::string(text));
  size_t slash = text.find('/');
  auto address = parseIPBytes(text.substr(0, slash));
  std::string_view digits = text.substr(slash + 1);
  if (!address || digits.empty() || digits.size() > 3) return invalid;
  unsigned prefix = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return invalid;
    prefix = prefix * 10 + static_cast<unsigned>(c - '0');
  }
  if (prefix > address->size() * 8) return invalid;
  ipNetwork network;
  network.mask = prefixMask(address->size(), prefix);
  network.base = *address;
  for (size_t i = 0; i < network.base.size(); ++i) network.base[i] &= network.mask[i];
  return network;
}

const std::vector<std::string>& defaultTrustedProxyEntries() {
  static const std::vector<std::string> entries{"127.0.0.0/8", "::1/128"};
  return entries;
}

}  // namespace

std::string formatIPAddress(const ipBytes& address) {
  ipBytes a = toFourBytesIfIPv4(address);
  char buffer[64];
  if (a.size() == 4) {
    std::snprintf(buffer, sizeof buffer, "%u.%u.%u.%u", a[0], a[1], a[2], a[3]);
    return buffer;
  }
  if (a.size() != 16) return {};
  unsigned groups[8];
  for (int i = 0; i < 8; ++i) groups[i] = (unsigned(a[2 * i]) << 8) | a[2 * i + 1];
  // The longest run of two or more zero groups (the first on a tie) becomes "::".
  int bestStart = -1, bestLength = 0;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    if (j - i > bestLength && j - i >= 2) {
      bestStart = i;
      bestLength = j - i;
    }
    i = j;
  }
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == bestStart) {
      out += "::";
      i += bestLength - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    std::snprintf(buffer, sizeof buffer, "%x", groups[i]);
    out += buffer;
  }
  return out;
}

std::string normalizeIP(std::string_view text) {
  std::string_view s = trimSpace(text);
  if (s.empty()) return {};
  if (size_t comma = s.find(','); comma != std::string_view::npos) s = trimSpace(s.substr(0, comma));
  std::string host;
  if (auto split = splitHostPort(s)) {
    host = std::move(split->host);
    s = host;
  }
  // The "::ffff:" prefix of an IPv4-mapped address goes only before a dotted IPv4 address:
  // removed before anything else it would turn a valid IPv6 address ("::ffff:1:2:3:4:5",
  // "::ffff:0") into an invalid one, or an invalid one ("::ffff:abcd::1") into another address.
  if (s.starts_with("::ffff:")) {
    if (auto mapped = parseIPAddress(s.substr(7)); mapped && mapped->is_v4()) s.remove_prefix(7);
  }
  auto address = parseIPBytes(s);
  if (!address) return {};
  return formatIPAddress(*address);
}

bool sameIP(std::string_view a, std::string_view b) {
  std::string left = normalizeIP(a);
  return !left.empty() && left == normalizeIP(b);
}

std::vector<ipNetwork> parseTrustedProxyEntries(const std::vector<std::string>& entries) {
  std::vector<ipNetwork> networks;
  for (const std::string& entry : entries) {
    if (entry.find('/') == std::string::npos) {
      auto address = parseIPBytes(entry);
      if (!address) {
        logService("ignoring unparseable TESSLIN_TRUSTED_PROXIES entry " + quoteText(entry));
        continue;
      }
      ipBytes base = toFourBytesIfIPv4(*address);
      networks.push_back(ipNetwork{base, fullMask(base.size())});
      continue;
    }
    auto network = parseCIDR(entry);
    if (!network) {
      logService("ignoring unparseable TESSLIN_TRUSTED_PROXIES entry " + quoteText(entry) + ": " +
                 network.err().message());
      continue;
    }
    networks.push_back(std::move(*network));
  }
  return networks;
}

std::vector<ipNetwork> parseTrustedProxies(std::string_view raw) {
  std::string_view trimmed = trimSpace(raw);
  if (trimmed.empty()) return parseTrustedProxyEntries(defaultTrustedProxyEntries());
  std::vector<std::string> entries;
  for (std::string_view piece : splitAll(raw, ',')) {
    piece = trimSpace(piece);
    if (piece.size() >= 2 && piece.front() == '[' && piece.back() == ']') piece = piece.substr(1, piece.size() - 2);
    if (!piece.empty()) entries.emplace_back(piece);
  }
  auto networks = parseTrustedProxyEntries(entries);
  if (!networks.empty()) return networks;
  logService("no usable TESSLIN_TRUSTED_PROXIES entries in " + quoteText(raw) +
             " \u2014 falling back to loopback-only trust");
  return parseTrustedProxyEntries(defaultTrustedProxyEntries());
}

bool isTrustedProxyAddr(std::string_view address, const std::vector<ipNetwork>& networks) {
  auto parsed = parseIPBytes(normalizeIP(address));
  if (!parsed) return false;
  for (const ipNetwork& network : networks) {
    if (networkContains(network, *parsed)) return true;
  }
  return false;
}

std::string lastForwardedValue(std::string_view value) {
  auto pieces = splitAll(value, ',');
  for (auto it = pieces.rbegin(); it != pieces.rend(); ++it) {
    std::string_view piece = trimSpace(*it);
    if (!piece.empty()) return std::string(piece);
  }
  return {};
}

std::string requestIP(std::string_view peerAddress, std::string_view forwardedFor, std::string_view realIP,
                      const std::vector<ipNetwork>& networks) {
  std::string remote = normalizeIP(peerAddress);
  // Forwarding headers are believed only from a trusted proxy; anyone else could
  // write any address into them.
  if (isTrustedProxyAddr(remote, networks)) {
    if (std::string_view forwarded = trimSpace(forwardedFor); !forwarded.empty()) {
      if (std::string ip = normalizeIP(lastForwardedValue(forwarded)); !ip.empty()) return ip;
    }
    if (std::string_view real = trimSpace(realIP); !real.empty()) {
      if (std::string ip = normalizeIP(real); !ip.empty()) return ip;
    }
  }
  return remote;
}

}  // namespace tesslin
