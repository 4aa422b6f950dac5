#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace tesslin {

// An IP network: base address and mask of the same length, 4 bytes (IPv4) or 16
// bytes (IPv6); the base has no bits set outside the mask.
struct ipNetwork {
  std::vector<std::uint8_t> base;
  std::vector<std::uint8_t> mask;
};

// The service configuration, built once at start-up and copied into each handler.
struct appConfig {
  std::string BindAddr;                     // listen address, host:port
  std::string Secret;                       // key of the access-token signature (the secret's bytes)
  std::string PanelRoot;                    // holds .env and data/ssh_known_hosts.json
  bool UseTLS = false;                      // serve HTTPS
  std::string TLSCert;                      // PEM certificate (chain) file
  std::string TLSKey;                       // PEM private-key file
  std::string WSFallback;                   // alternative WebSocket URL for the page; may be empty
  std::string WSOrigin;                     // scheme://host[:port] of WSFallback; empty when it is
  std::vector<std::string> AllowedHosts;    // SSH target allow-list, lower case; empty: no allow-list
  std::vector<ipNetwork> TrustedProxies;    // peers whose forwarding headers are believed
};

}  // namespace tesslin
