#pragma once
// The /files endpoint: uploads into the remote account and downloads from it, over a
// file channel of the terminal session's own SSH connection.
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>

#include "server/httpserver.h"

namespace tesslin {

struct appConfig;
struct takenStream;

// The /files route. A WebSocket upgrade carrying the `key` an attachment gave its page
// runs one transfer (the page's messages and the upload's bytes); a GET carrying a
// download's `ticket` streams that file to the browser as a download. Anything else is
// answered 204 with no body, so that a frame navigated here stays as it was.
boost::asio::awaitable<void> handleFiles(takenStream taken, std::shared_ptr<const appConfig> config);

// Whether this process holds what a /files request carries: a WebSocket upgrade's key of
// a live attachment, a GET's ticket of a download waiting for its bytes. Nothing when the
// request carries neither. Any thread.
std::optional<bool> holdsFileRequest(const httpRequest& request);

}  // namespace tesslin
