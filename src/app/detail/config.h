#pragma once
// The readers of single settings behind buildAppConfig, for tests and fuzzers.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/config.h"
#include "base/log.h"

namespace tesslin {

// A stop time-out as TESSLIN_SHUTDOWN_TIMEOUT gives it: a positive number of seconds,
// fractions allowed ("5", "2.5"), with or without a trailing "s"; nothing for any other
// text.
std::optional<std::chrono::milliseconds> parseShutdownTimeout(std::string_view text);

// The log format named by `text` (trimmed, any letter case): "text" or empty, "json";
// nothing for any other text.
std::optional<logFormat> parseLogFormat(std::string_view text);

// A drain limit as TESSLIN_DRAIN_TIMEOUT gives it: a positive number (fractions allowed)
// of seconds, or of minutes or hours with a trailing "m" or "h" ("14400", "90m", "4h",
// "2.5h"; "s" for seconds is allowed too); nothing for any other text.
std::optional<std::chrono::milliseconds> parseDrainTimeout(std::string_view text);

// Reads a .env file and sets each KEY=value whose KEY is not yet in the process
// environment (an existing empty variable counts as set). One pair of matching
// outer quotes is removed from a value; nothing else is interpreted. Returns the
// file-reading error. Start-up only: it changes the process environment.
status loadDotEnv(const std::string& path);

// True when the trimmed, lower-cased value is "1", "true", "yes" or "on".
bool parseBoolEnv(const char* name);

// The alternative WebSocket URL for the page: the normalised WebSocket public URL,
// else ws(s)://host[:port]/ws of the public URL, else empty.
std::string buildWSFallbackURL(std::string_view publicURL, std::string_view wsPublicURL);

// A WebSocket URL in normal form ("ws://" assumed, "/ws" for an empty path, no
// query or fragment), or nothing when the text has no host.
std::optional<std::string> normalizeWSURL(std::string_view raw);

// scheme://host[:port] of a ws or wss URL; empty for anything else.
std::string websocketOrigin(std::string_view url);

// The limit settings from TESSLIN_MAX_SESSIONS_PER_USER, TESSLIN_MAX_SESSIONS,
// TESSLIN_MAX_DIALS_PER_USER, TESSLIN_MAX_DIALS, TESSLIN_PROBES_PER_MINUTE_PER_USER,
// TESSLIN_PROBES_PER_MINUTE and TESSLIN_CONNECTS_PER_MINUTE_PER_USER: a decimal count
// each, the default when unset; a value that is not a count fails with its name.
result<usageLimitSettings> readUsageLimits();

// The networks of TESSLIN_DENIED_NETWORKS: comma-separated CIDR blocks or single
// addresses. Any entry that does not parse fails the whole list: a denied network that
// is silently dropped would be let in.
result<std::vector<ipNetwork>> parseDeniedNetworks(std::string_view list);

}  // namespace tesslin
