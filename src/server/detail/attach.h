#pragma once
// The attachment of a browser to a terminal session, for the WebSocket endpoint and for tests.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "server/wsmessage.h"
#include "session/signal.h"
#include "session/terminalsession.h"

namespace tesslin {

inline constexpr std::size_t inboundQueueSize = 16;
// The bytes of browser messages an attachment holds queued: once they reach it, the
// next message is not read until the attachment has taken some. With the message being
// read, at most this plus one message's read limit is held.
inline constexpr std::size_t inboundQueueBytes = 256 * 1024;

// The error a read or write wraps when its time limit expired.
const error& wsTimeLimitExpired();

// One open WebSocket as the handler and the attachment use it. One coroutine may read
// while another writes; both run on the connection's executor.
class wsConnection {
 public:
  virtual ~wsConnection() = default;
  // Reads the next message and decodes it over `into` (decodeMessage). Fails when the
  // connection fails or closes, the message is unusable (the connection then ends with
  // 1007 or 1009), or `context` fires. A failure caused by an expired time limit wraps
  // wsTimeLimitExpired().
  virtual boost::asio::awaitable<status> readMessage(wsMessage& into, oneShotSignal& context) = 0;
  // The next readMessage fails when no whole message has come within `limit` (the steps
  // before a session is attached). The failure does not wrap wsTimeLimitExpired().
  virtual void limitNextRead(std::chrono::steady_clock::duration limit) { (void)limit; }
  // Sends `text` as one text message, giving up when `limit` (if any) passes or
  // `context` fires. With a limit it may first wait, within it, for the browser to
  // confirm earlier output (unconfirmedLimitBytes in server/detail/wshandler.h).
  virtual boost::asio::awaitable<status> writeText(std::shared_ptr<const std::string> text,
                                                   std::optional<std::chrono::steady_clock::duration> limit,
                                                   oneShotSignal& context) = 0;
  // Sends a ping, giving up when `limit` passes or `context` fires. Fails when the
  // connection has failed or closed; the pong is not awaited. Called by the same
  // coroutine that calls writeText, never during a write.
  virtual boost::asio::awaitable<status> ping(std::chrono::steady_clock::duration limit, oneShotSignal& context) = 0;
};

// Joins the WebSocket to the session until either side goes: `connected`, the replay,
// then output to the browser and input, resize and disconnect to the session. With
// `maxAttachments` browsers (0: no limit) attached already, it sends the error "too many
// browsers attached to this terminal session" instead and leaves the others be. Closes the
// session on disconnect, on a failed input write and after the inactivity timeout;
// otherwise leaves it running, detached. `context` ends the attachment when it fires.
// While reading waits for the shell to take input, the browser is pinged every send
// limit, so that a page that has gone is detached all the same. The caller closes the
// WebSocket afterwards, which ends the reading coroutine. Runs on the connection's
// executor.
// `afterConnected`, when given, is one more message sent right after `connected` (the
// key for file transfers of this attachment).
boost::asio::awaitable<void> attachTerminalSession(std::shared_ptr<oneShotSignal> context,
                                                   std::shared_ptr<wsConnection> connection,
                                                   std::shared_ptr<terminalSession> session,
                                                   std::shared_ptr<const std::string> afterConnected = nullptr,
                                                   std::size_t maxAttachments = 0);

}  // namespace tesslin
