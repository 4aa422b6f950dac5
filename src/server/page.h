#pragma once
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "server/appconfig.h"
#include "server/httpserver.h"

namespace tesslin {

// The terminal page endpoint: checks the request's access (checkAccess), then answers
// with the page filled in and its security headers and a fresh nonce; 401 "invalid or
// expired terminal token" on any token failure (the reason goes to the log only). Any
// thread.
httpResponse handleIndex(const incomingRequest& in, const appConfig& config);

}  // namespace tesslin
