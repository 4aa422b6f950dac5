#pragma once
// The server's own answer writer, for the stream routes of this folder and for tests.
#include "server/httpserver.h"

namespace tesslin {

// Writes `response` on a taken stream (status, headers, body as given; a
// Content-Length is added and the version and keep-alive of `request` are applied).
boost::asio::awaitable<boost::system::error_code> writeResponse(connectionStream& stream,
                                                                const httpRequest& request,
                                                                httpResponse response);

}  // namespace tesslin
