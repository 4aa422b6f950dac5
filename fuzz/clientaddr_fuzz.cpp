// Client addresses: normalizeIP and the forwarding headers.
// Invariants: normalizeIP gives an empty text or a canonical address that normalises to
// itself (also with brackets and a port around it) and that formatIPAddress writes the same;
// sameIP agrees with it; requestIP gives an empty text or a canonical address, and takes
// the peer's own address unless the peer is a trusted proxy; parsed proxy networks are
// well formed and never empty.
#include <algorithm>
#include <cstdint>
#include <string>

#include "base/detail/log.h"
#include "base/netaddress.h"
#include "fuzz_check.h"
#include "server/clientaddr.h"
#include "server/detail/clientaddr.h"

using namespace tesslin;

namespace {

void checkCanonical(std::string_view text) {
  std::string n = normalizeIP(text);
  FUZZ_CHECK(sameIP(text, text) == !n.empty(), "sameIP of " + fuzz::q(text) + " with itself");
  if (n.empty()) return;
  FUZZ_CHECK(normalizeIP(n) == n, "normalizeIP not idempotent: " + fuzz::q(text) + " -> " + fuzz::q(n) + " -> " +
                                      fuzz::q(normalizeIP(n)));
  auto address = parseIPAddress(n);
  FUZZ_CHECK(address.has_value(), "canonical " + fuzz::q(n) + " does not parse");
  std::string formatted = formatIPAddress(ipAddressBytes(*address));
  FUZZ_CHECK(formatted == n, "canonical " + fuzz::q(n) + " formats as " + fuzz::q(formatted));
  std::string withPort = n.find(':') != std::string::npos ? "[" + n + "]:443" : n + ":443";
  FUZZ_CHECK(normalizeIP(withPort) == n, fuzz::q(withPort) + " normalises to " + fuzz::q(normalizeIP(withPort)));
  FUZZ_CHECK(normalizeIP(" " + n + ", 192.0.2.1") == n, "leading element of a list for " + fuzz::q(n));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  static bool quiet = (setLogSink([](std::string_view) {}), true);
  (void)quiet;
  auto parts = fuzz::pieces(data, size, '\n', 4);
  std::string_view peer = parts[0], forwardedFor = parts[1], realIP = parts[2], proxies = parts[3];

  checkCanonical(peer);
  checkCanonical(forwardedFor);
  if (auto address = parseIPAddress(peer)) {
    std::string text = formatIPAddress(ipAddressBytes(*address));
    FUZZ_CHECK(!text.empty() && normalizeIP(text) == text, "formatted address " + fuzz::q(text) + " of " + fuzz::q(peer));
    FUZZ_CHECK(normalizeIP(peer) == text, "parsed address " + fuzz::q(peer) + " normalises to " +
                                             fuzz::q(normalizeIP(peer)) + ", formats as " + fuzz::q(text));
  }

  // A text with two or more colons and nothing to remove around it is a bare IPv6 address
  // or nothing: a normalised result means the text itself parses.
  if (std::count(peer.begin(), peer.end(), ':') >= 2 && peer.find_first_of("[],") == std::string_view::npos &&
      trimSpace(peer) == peer && !normalizeIP(peer).empty()) {
    FUZZ_CHECK(parseIPAddress(peer).has_value(), fuzz::q(peer) + " is no address yet normalises to " +
                                                     fuzz::q(normalizeIP(peer)));
  }

  std::string last = lastForwardedValue(forwardedFor);
  FUZZ_CHECK(last.find(',') == std::string::npos && trimSpace(last) == last, "last value " + fuzz::q(last));

  auto networks = parseTrustedProxies(proxies);
  FUZZ_CHECK(!networks.empty(), "no trusted proxies from " + fuzz::q(proxies));
  for (const auto& network : networks) {
    FUZZ_CHECK(network.base.size() == network.mask.size() && (network.base.size() == 4 || network.base.size() == 16),
               "network sizes from " + fuzz::q(proxies));
    for (size_t i = 0; i < network.base.size(); ++i) {
      FUZZ_CHECK((network.base[i] & ~network.mask[i]) == 0, "base bits outside the mask from " + fuzz::q(proxies));
    }
  }

  std::string client = requestIP(peer, forwardedFor, realIP, networks);
  FUZZ_CHECK(client.empty() || normalizeIP(client) == client, "client address " + fuzz::q(client) + " not canonical");
  if (!isTrustedProxyAddr(peer, networks)) {
    FUZZ_CHECK(client == normalizeIP(peer), "untrusted peer " + fuzz::q(peer) + " gave " + fuzz::q(client));
  }
  FUZZ_CHECK(requestIP(peer, forwardedFor, realIP, {}) == normalizeIP(peer), "no proxies yet headers believed");
  return 0;
}
