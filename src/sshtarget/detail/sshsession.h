#pragma once
// What the SSH session's own pieces share, for them and for tests.
#include <cstdint>
#include <optional>
#include <string_view>

#include "sshtarget/sshsession.h"

namespace tesslin {

// The text of a shell end as the SSH session reports it: no error for exit status 0,
// "Process exited with status N", " from signal NAME", ". Reason was: MSG", or
// "wait: remote command exited without exit status or exit signal". An empty
// `signalName` means that no exit signal arrived.
std::optional<error> describeShellEnd(std::optional<uint32_t> exitStatus, std::string_view signalName,
                                      std::string_view signalMessage);

}  // namespace tesslin
