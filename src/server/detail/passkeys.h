#pragma once
// The page's passkeys on the WebSocket: the passkey commands, and the relay of a login's sign
// requests to the page. For the WebSocket endpoint and for tests.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "server/detail/attach.h"
#include "server/wsmessage.h"
#include "session/signal.h"
#include "sshtarget/passkeyagent.h"

namespace tesslin {

// The first message of a WebSocket that runs one passkey command: "passkey-list",
// "passkey-add" or "passkey-remove".
bool isPasskeyCommand(std::string_view type);

// Runs the command of `first` for `owner` on the store at `storePath` and answers:
// "passkeys" (each name with its authorized_keys line), "passkey-added" (name and line),
// "passkey-removed" (name), or an error. The store is used on the blocking pool.
boost::asio::awaitable<void> runPasskeyCommand(std::shared_ptr<oneShotSignal> context,
                                               std::shared_ptr<wsConnection> connection, std::string owner,
                                               wsMessage first, std::string storePath);

// `owner`'s passkeys registered for `rpId`, for a login; none when there are none or the
// store is unavailable (logged by the store).
boost::asio::awaitable<std::vector<passkeyIdentity>> passkeysForLogin(std::string storePath, std::string owner,
                                                                    std::string rpId);

// A signer for the login that asks the page over `connection` ("passkey-sign" with the
// passkey's name, credential id, RP id and the data to sign as the challenge) and reads its
// answer within `limit`: "passkey-signature" with the credential id, authenticatorData,
// clientDataJSON and signature, or "passkey-skip". Runs the exchange on `executor`, the
// connection's. Anything else, or no answer in time, is an error that ends the login; an
// answer for another credential or with fields that are not base64url declines the
// passkey.
passkeySigner pagePasskeySigner(std::shared_ptr<oneShotSignal> context, std::shared_ptr<wsConnection> connection,
                                boost::asio::any_io_executor executor, std::chrono::steady_clock::duration limit);

}  // namespace tesslin
