#pragma once
// The WebSocket endpoint's steps, for its own use and for tests.
#include <memory>
#include <optional>
#include <string>

#include "server/wshandler.h"

namespace tesslin {

// The service's steps: parseSSHCommand, sshTargetAllowed with config->AllowedHosts,
// probeSSHReachability within probeTimeout, and openSSHSession with the known-hosts file
// under config->PanelRoot, both refusing config->DeniedNetworks; sessions live in
// `registry`, and the process's usage limits (config->Limits) apply.
wsFlowSteps defaultFlowSteps(std::shared_ptr<const appConfig> config,
                             std::shared_ptr<terminalSessionRegistry> registry = processTerminalSessions());

// A failure of the SSH opening as the user reads it: host-key refusals and rejected
// passwords explained, anything else as sanitizeReason gives it.
std::string explainSSHConnectError(const error& e);

// The checks of a WebSocket upgrade request, in order: HTTP/1.1, Connection, Upgrade,
// GET, version 13, one well-formed key, and an Origin (when given) whose host is the
// request's Host. Returns the refusal to send, or none when the upgrade may go ahead.
std::optional<wsHttpResponse> checkWebSocketUpgrade(const wsHttpRequest& request);

}  // namespace tesslin
