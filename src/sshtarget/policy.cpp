#include "sshtarget/policy.h"

#include <algorithm>

#include "base/text.h"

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

status sshTargetAllowed(std::string_view /*user*/, std::string_view host, int /*port*/, const appConfig& config) {
  std::string normalized = toLowerUnicode(trimSpace(host));
  if (normalized.empty()) return error("missing ssh host");
  // The block-list comes first so that no allow-list entry can admit a metadata name.
  if (isBlockedMetadataHost(normalized)) return error("ssh target is not allowed");
  if (config.AllowedHosts.empty()) return {};
  for (const std::string& rawEntry : config.AllowedHosts) {
    std::string entry = toLowerUnicode(trimSpace(rawEntry));
    if (entry.empty()) continue;
    if (entryAllowsHost(entry, normalized)) return {};
  }
  return error("ssh target is not in TESSLIN_ALLOWED_HOSTS");
}

bool isForbiddenMetadataIP(const std::optional<boost::asio::ip::address>& address) {
  if (!address) return false;
  if (address->is_v4()) {
    auto bytes = address->to_v4().to_bytes();
    return bytes[0] == 169 && bytes[1] == 254;
  }
  const auto v6 = address->to_v6();
  if (v6.is_v4_mapped()) {
    auto bytes = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).to_bytes();
    return bytes[0] == 169 && bytes[1] == 254;
  }
  auto bytes = v6.to_bytes();
  return bytes[0] == 0xfd && bytes[1] == 0x00 && bytes[2] == 0x0e && bytes[3] == 0xc2;
}

boost::asio::awaitable<status> assertSSHHostNotMetadata(std::string host, hostResolver resolver) {
  std::string trimmed(trimSpace(host));
  if (trimmed.empty()) co_return status{};
  auto addresses = co_await resolver(trimmed);
  // A failed lookup is left to the dial, which fails on its own and is still guarded by the hook.
  if (!addresses) co_return status{};
  for (const auto& address : *addresses) {
    if (isForbiddenMetadataIP(address)) co_return errSSHTargetNotAllowed();
  }
  co_return status{};
}

}  // namespace tesslin
