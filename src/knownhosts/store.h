#pragma once
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tesslin {

// The host-key trust store: pins per user and host, and the keys each host has shown.
// A plain value; strings are byte strings compared byte for byte.
struct knownHostsStore {
  // Pin key (owner, NUL, host) to the fingerprint pinned for it.
  std::map<std::string, std::string> Pins;
  // Host to the fingerprints it has presented, oldest first.
  std::map<std::string, std::vector<std::string>> Global;
  // Host to the owner who first recorded it.
  std::map<std::string, std::string> GlobalContrib;
  // Pin keys, oldest first; holds every key of Pins exactly once.
  std::vector<std::string> PinsOrder;
  // Hosts of Global, oldest first; holds every key of Global exactly once.
  std::vector<std::string> GlobalOrder;

  bool operator==(const knownHostsStore&) const = default;
};

// The file's path under the panel root: trimmed root (or "."), "data/ssh_known_hosts.json",
// cleaned lexically.
std::string knownHostsPath(std::string_view panelRoot);

}  // namespace tesslin
