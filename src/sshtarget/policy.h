#pragma once
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "app/config.h"
#include "base/error.h"
#include "sshtarget/dialer.h"

namespace tesslin {

// Host texts that name cloud instance-metadata services, lower case, matched as whole texts.
// Constant from process start; read without a lock.
inline constexpr std::array<std::string_view, 6> blockedMetadataHosts{
    "169.254.169.254",           // IPv4 link-local metadata service
    "169.254.169.253",           // IPv4 link-local name service of the same network
    "fd00:ec2::254",             // IPv6 metadata service
    "metadata",                  // single-label metadata name
    "metadata.internal",         // the same under the internal domain suffix
    "metadata.google.internal",  // one provider's metadata host name
};

// The one process-wide "ssh target is not allowed" value, returned by the resolved-address check
// and the connect-time hook; recognise it with err.is(errSSHTargetNotAllowed()), also when wrapped.
const error& errSSHTargetNotAllowed();

// The name check: no error when the target may be dialled, otherwise "missing ssh host",
// "ssh target is not allowed" (block-list, checked before the allow-list) or
// "ssh target is not in TESSLIN_ALLOWED_HOSTS". Reads only the host and config.AllowedHosts.
// Pure; any thread.
status sshTargetAllowed(std::string_view user, std::string_view host, int port, const appConfig& config);

// True for 169.254.0.0/16 (also IPv4-mapped) and fd00:ec2::/32; false for no address.
bool isForbiddenMetadataIP(const std::optional<boost::asio::ip::address>& address);

// The resolved-address check: resolves the host with `resolver` and returns
// errSSHTargetNotAllowed() when any address is forbidden. A failed lookup and an empty host
// are no error (the dial that follows decides).
boost::asio::awaitable<status> assertSSHHostNotMetadata(std::string host, hostResolver resolver = systemResolver());

}  // namespace tesslin
