#pragma once
#include <string>
#include <string_view>

#include "base/error.h"

namespace tesslin {

// A parsed target: user and host exactly as typed (an IPv6 host without brackets), port 1..65535.
struct sshTarget {
  std::string User;
  std::string Host;
  int Port = 22;
};

// A destination's host and port; Port is 0 when the text carries none.
struct sshHostPort {
  std::string Host;
  int Port = 0;
};

// Parses one typed line of the form "ssh [-p port] user@host[:port]". Refusals carry exactly one
// of: "only ssh user@host -p <port> is allowed", "missing ssh destination",
// "invalid ssh destination", "invalid user or host", "invalid port",
// "only -p <port> is accepted", "only one ssh destination is allowed". Pure; any thread.
result<sshTarget> parseSSHCommand(std::string_view command);

}  // namespace tesslin
