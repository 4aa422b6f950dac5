#pragma once
// The pieces runService puts together, for its own use and for tests.
#include <optional>
#include <string>

#include "app/handover.h"
#include "app/service.h"

namespace tesslin {

// The routes: /ws (the WebSocket endpoint), /files (file transfers), /healthz, /readyz,
// /favicon.ico and the page endpoint for every other path. The handlers share one
// read-only copy of `config`. With `draining` processes, a WebSocket re-attaching to a
// session that this process does not hold, and a file transfer whose key or ticket it
// does not hold, are offered to them first.
void registerRoutes(httpServer& server, const appConfig& config,
                    std::shared_ptr<drainingProcesses> draining = nullptr);

// Whether a WebSocket request re-attaches to a session of this process: it names a
// session by its route key (sessionRouteOf) and the process registry holds a session of
// the token's user with that key.
struct requestRoute {
  bool namesSession = false;
  bool heldHere = false;
};
requestRoute routeOfRequest(const httpRequest& request, const std::string& peerAddress, const appConfig& config);
// The same for a /files request: it carries a key or a download's ticket, and this
// process holds it (holdsFileRequest).
requestRoute routeOfFileRequest(const httpRequest& request);
// Whether a draining process takes a request handed to it: a re-attach to one of its
// sessions, or a file transfer of one of its attachments.
bool takesHandedRequest(const httpRequest& request, const std::string& peerAddress, const appConfig& config);

// The /healthz answer: 200, Cache-Control no-store, body "ok".
httpResponse handleHealth(const incomingRequest& in);

// The /favicon.ico answer: 204 without a body (there is no icon), cacheable for a day;
// no token is checked and nothing is logged.
httpResponse handleFavicon(const incomingRequest& in);

// The server settings of `config`: its address and TLS files, a 5-second limit on
// reading a request, a 60-second idle time-out, and its connection caps (the total
// lowered to what the descriptor limit carries; trusted proxies without a cap of
// their own).
httpServerSettings serverSettings(const appConfig& config);

// Raises the soft descriptor limit to the hard one; the log line to write, or nothing
// when the limit was at its hard limit already.
std::optional<std::string> raiseDescriptorLimit();

// Passwords pass through this process's memory: unless `allowCoreDumps`, the process is
// made non-dumpable, so that no core file (and no debugger or /proc/<pid>/mem reader
// without CAP_SYS_PTRACE) sees them. Returns false when that failed.
bool keepSecretsOutOfCoreDumps(bool allowCoreDumps);

// The stop steps of the running service: `server` stops accepting, sessions close with
// the restarting notice, WebSockets end, the host-key store at `knownHostsFilePath` is held.
shutdownSteps serviceShutdownSteps(httpServer& server, const std::string& knownHostsFilePath);

}  // namespace tesslin
