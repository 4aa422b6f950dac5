#pragma once
// The service configuration record: built once at start-up from the environment (see
// app/config.h) and shared read-only by the route handlers.
#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "base/ipnetwork.h"
#include "session/limits.h"

namespace tesslin {

inline constexpr std::chrono::milliseconds defaultShutdownTimeout{5000};
inline constexpr std::chrono::milliseconds defaultDrainTimeout{4 * 3600 * 1000};

// The service configuration, built once at start-up and shared read-only by the handlers.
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
  // Hardening against users with a valid token.
  usageLimitSettings Limits;                // per-user and total caps and rates
  std::vector<ipNetwork> DeniedNetworks;    // SSH targets refused like metadata addresses
  bool CoreDumps = false;                   // TESSLIN_CORE_DUMPS: leave the process dumpable

  // Limits against whoever can reach the port.
  std::size_t MaxConnections = 4096;        // open connections in total (TESSLIN_MAX_CONNECTIONS)
  std::size_t MaxConnectionsPerIP = 256;    // per TCP peer address, 0: none (TESSLIN_MAX_CONNECTIONS_PER_IP)
  std::size_t LoggedTokenRejectsPerSecond = 5;  // refused tokens logged each second, 0: all
                                                // (TESSLIN_LOGGED_TOKEN_REJECTS_PER_SECOND)

  // Operation.
  unsigned Threads = 0;                     // event-loop threads (TESSLIN_THREADS); 0: from the CPUs the process may use
  std::string MetricsBind;                  // host:port of the /metrics listener; empty: none
  std::chrono::milliseconds ShutdownTimeout{defaultShutdownTimeout};  // bound of a clean stop
  // How long a process that handed its listeners to a successor keeps its sessions.
  std::chrono::milliseconds DrainTimeout{defaultDrainTimeout};
};

}  // namespace tesslin
