#pragma once
// The connect-time address check on its own, for tests.
#include <string_view>
#include <vector>

#include "sshtarget/dialer.h"

namespace tesslin {

// The connect-time hook: `networkAddress` is the text of the address about to be connected to
// ("ip:port", "[ipv6]:port"). Returns errSSHTargetNotAllowed() when the address is a forbidden
// metadata address or lies in one of the operator's `denied` networks, the splitting error
// when the text is not host and port, otherwise no error.
// A zone suffix ("%eth0") is ignored when judging the address; a text that does not parse as
// an IP (a name) counts as no address and passes.
status checkConnectAddress(std::string_view networkAddress, const std::vector<ipNetwork>& denied = {});

}  // namespace tesslin
