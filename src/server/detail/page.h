#pragma once
// The page's parts: the query reader of the access check, and the pieces of the page
// endpoint, for tests.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "server/page.h"

namespace tesslin {

// `count` random bytes, or nothing when the source fails.
using randomSource = std::function<std::optional<std::string>(size_t count)>;

// handleIndex with a chosen random source for the nonce (tests).
httpResponse handleIndex(const incomingRequest& in, const appConfig& config, const randomSource& random);

// The connect-src source list: 'self', plus ws:// and wss:// of the origin's host
// and port when the origin parses with a host.
std::string websocketConnectSrc(std::string_view origin);

// The first value of query parameter `name` (percent escapes decoded, '+' as a
// space), or nothing when absent. Pairs with bad escapes or a ';' are skipped.
std::optional<std::string> firstQueryValue(std::string_view target, std::string_view name);

// The page's boot values as a JSON object {"token":…,"wsFallback":…}, written
// by the service's JSON writer, so '<', '>' and '&' are escaped and the text is
// safe inside a <script type="application/json"> block.
std::string bootJSON(std::string_view token, std::string_view wsFallback);

// The page with every __CSP_NONCE__ replaced by the nonce, then the first
// __BOOT_JSON__ by bootJSON(token, wsFallback).
std::string fillPageTemplate(std::string_view pageTemplate, std::string_view nonce, std::string_view token,
                             std::string_view wsFallback);

// Every occurrence of `from` replaced by `to`.
std::string replaceAll(std::string_view text, std::string_view from, std::string_view to);

}  // namespace tesslin
