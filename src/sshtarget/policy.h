#pragma once
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "sshtarget/dialer.h"

namespace tesslin {

// Host texts that name cloud instance-metadata services, lower case, matched as whole texts.
// Constant from process start; read without a lock.
inline constexpr std::array<std::string_view, 7> blockedMetadataHosts{
    "169.254.169.254",           // IPv4 link-local metadata service
    "169.254.169.253",           // IPv4 link-local name service of the same network
    "fd00:ec2::254",             // IPv6 metadata service
    "100.100.100.200",           // a provider's metadata service in shared address space
    "metadata",                  // single-label metadata name
    "metadata.internal",         // the same under the internal domain suffix
    "metadata.google.internal",  // one provider's metadata host name
};

// The one process-wide "ssh target is not allowed" value, returned by the resolved-address check
// and the connect-time hook; recognise it with err.is(errSSHTargetNotAllowed()), also when wrapped.
const error& errSSHTargetNotAllowed();

// The name check: no error when the target may be dialled, otherwise "missing ssh host",
// "ssh target is not allowed" (block-list, checked before the allow-list) or
// "ssh target is not in TESSLIN_ALLOWED_HOSTS". Reads only the host and `allowedHosts` (the
// operator's allow-list; empty: none). Pure; any thread.
status sshTargetAllowed(std::string_view user, std::string_view host, int port,
                        const std::vector<std::string>& allowedHosts);

}  // namespace tesslin
