#pragma once
// The WebSocket endpoint's steps, for its own use and for tests.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "server/wshandler.h"

namespace tesslin {

// Output that the browser has not yet confirmed is bounded, so that what is in flight
// between the service and the page (socket buffers, a proxy's, the browser's) stays
// small and a Ctrl+C reaches a quiet screen soon. After every confirmEveryBytes of
// messages with a time limit a ping follows, carrying the count of those bytes written
// before it in decimal; its pong confirms them. Such a message waits while more than
// unconfirmedLimitBytes are unconfirmed, as long as a read is under way (only a read
// sees the pong), and within its own time limit.
inline constexpr std::uint64_t confirmEveryBytes = 64 * 1024;
inline constexpr std::uint64_t unconfirmedLimitBytes = 512 * 1024;

// The service's steps: parseSSHCommand, sshTargetAllowed with config->AllowedHosts,
// probeSSHReachability within probeTimeout, probeSSHLogin (its dial within probeTimeout)
// and openSSHSession with the known-hosts file under config->PanelRoot, all refusing
// config->DeniedNetworks; sessions live in `registry`, and the process's usage limits
// (config->Limits) apply.
wsFlowSteps defaultFlowSteps(std::shared_ptr<const appConfig> config,
                             std::shared_ptr<terminalSessionRegistry> registry = processTerminalSessions());

// A failure of the SSH opening as the user reads it: host-key refusals and rejected
// passwords explained, anything else as sanitizeReason gives it.
std::string explainSSHConnectError(const error& e);

// For a refusal of a changed host key: a line naming the pinned and the offered keys and
// the administrator's command that forgets the pin of `owner`; none for other errors.
std::optional<std::string> hostKeyChangeDetails(const error& e, const std::string& owner);

// The checks of a WebSocket upgrade request, in order: HTTP/1.1, Connection, Upgrade,
// GET, version 13, one well-formed key, and an Origin (when given) whose host is the
// request's Host. Returns the refusal to send, or none when the upgrade may go ahead.
std::optional<wsHttpResponse> checkWebSocketUpgrade(const wsHttpRequest& request);

// Runs one upgraded WebSocket for `owner` from its first message until the flow ends;
// the caller closes the WebSocket afterwards.
boost::asio::awaitable<void> runWebSocketFlows(std::shared_ptr<oneShotSignal> context,
                                               std::shared_ptr<wsConnection> connection, std::string owner,
                                               const wsFlowSteps& steps);

// A plain-text answer: `text` and a line feed, Content-Type "text/plain; charset=utf-8"
// and X-Content-Type-Options "nosniff".
wsHttpResponse plainTextAnswer(boost::beast::http::status status, std::string_view text);

// Accepts an upgrade that checkWebSocketUpgrade passed, on a connected stream
// (boost::beast::tcp_stream or an ssl_stream over one, handshake done), runs the flows
// for `owner`, and closes with 1000 "bye" (or the 1007/1009 a failed read sent):
// the close frame within 5 seconds, the peer's close awaited at most 5 seconds.
template <class Stream>
boost::asio::awaitable<void> serveWebSocket(Stream stream, const wsHttpRequest& request,
                                            std::shared_ptr<oneShotSignal> context, std::string owner,
                                            const wsFlowSteps& steps);

}  // namespace tesslin
