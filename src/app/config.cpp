#include "app/config.h"

#include <charconv>
#include <cstdlib>
#include <algorithm>
#include <filesystem>

#include <boost/url/parse.hpp>

#include "app/detail/config.h"
#include "base/files.h"
#include "base/log.h"
#include "base/netaddress.h"
#include "base/text.h"
#include "server/clientaddr.h"
#include "server/token.h"

namespace tesslin {
namespace {

bool isQuotePair(std::string_view value) {
  if (value.size() < 2) return false;
  char first = value.front();
  return (first == '"' || first == '\'') && value.back() == first;
}

// Host with port, without user information.
std::string hostAndPort(const boost::urls::url_view& url) { return std::string(url.encoded_host_and_port()); }

// A count from the environment: its default when unset, and (with a log line) when
// it is not a whole number of at least `least`.
std::size_t countEnv(const char* name, std::size_t fallback, std::size_t least) {
  std::string value = envValue(name);
  if (value.empty()) return fallback;
  std::size_t parsed = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), parsed);
  if (ec != std::errc() || end != value.data() + value.size() || parsed < least) {
    logService(std::string("ignoring ") + name + "=" + value + ": not a whole number of at least " +
               std::to_string(least) + "; using " + std::to_string(fallback));
    return fallback;
  }
  return parsed;
}

}  // namespace

status loadDotEnv(const std::string& path) {
  auto content = readWholeFile(path);
  if (!content) return content.err();
  std::string text;
  text.reserve(content->size());
  for (size_t i = 0; i < content->size(); ++i) {
    if ((*content)[i] == '\r' && i + 1 < content->size() && (*content)[i + 1] == '\n') continue;
    text.push_back((*content)[i]);
  }
  for (std::string_view line : splitAll(text, '\n')) {
    line = trimSpace(line);
    if (line.empty() || line.front() == '#') continue;
    size_t equals = line.find('=');
    if (equals == std::string_view::npos || equals == 0) continue;
    std::string key(trimSpace(line.substr(0, equals)));
    std::string_view value = trimSpace(line.substr(equals + 1));
    if (isQuotePair(value)) value = value.substr(1, value.size() - 2);
    // setenv cannot take a NUL in either part; such a line is skipped like any failed set.
    if (key.empty() || key.find('\0') != std::string::npos) continue;
    if (value.find('\0') != std::string_view::npos) continue;
    if (std::getenv(key.c_str()) != nullptr) continue;
    ::setenv(key.c_str(), std::string(value).c_str(), 0);
  }
  return {};
}

std::string envValue(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(trimSpace(value));
}

bool parseBoolEnv(const char* name) {
  std::string value = toLowerUnicode(envValue(name));
  return value == "1" || value == "true" || value == "yes" || value == "on";
}

std::optional<std::string> normalizeWSURL(std::string_view raw) {
  std::string text(trimSpace(raw));
  if (text.empty()) return std::nullopt;
  if (!startsWithFoldAscii(text, "ws://") && !startsWithFoldAscii(text, "wss://")) text = "ws://" + text;
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed || parsed->encoded_host_and_port().empty()) return std::nullopt;
  std::string path(parsed->encoded_path());
  if (trimSpace(path).empty()) path = "/ws";
  return toLowerAscii(parsed->scheme()) + "://" + std::string(parsed->encoded_authority()) + path;
}

std::string buildWSFallbackURL(std::string_view publicURL, std::string_view wsPublicURL) {
  if (!wsPublicURL.empty()) {
    if (auto normalized = normalizeWSURL(wsPublicURL)) return *normalized;
  }
  if (publicURL.empty()) return {};
  std::string text(publicURL);
  if (!startsWithFoldAscii(text, "http://") && !startsWithFoldAscii(text, "https://")) text = "http://" + text;
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed || parsed->encoded_host_and_port().empty()) return {};
  std::string scheme = equalFoldAscii(parsed->scheme(), "https") ? "wss" : "ws";
  return scheme + "://" + hostAndPort(*parsed) + "/ws";
}

std::string websocketOrigin(std::string_view url) {
  auto parsed = boost::urls::parse_uri_reference(trimSpace(url));
  if (!parsed || parsed->encoded_host_and_port().empty()) return {};
  std::string scheme = toLowerAscii(parsed->scheme());
  if (scheme != "ws" && scheme != "wss") return {};
  return scheme + "://" + hostAndPort(*parsed);
}

std::optional<std::chrono::milliseconds> parseShutdownTimeout(std::string_view text) {
  text = trimSpace(text);
  if (text.ends_with('s')) text.remove_suffix(1);
  if (text.empty() || text.size() > 12) return std::nullopt;
  double seconds = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds, std::chars_format::fixed);
  if (ec != std::errc() || end != text.data() + text.size() || !(seconds > 0)) return std::nullopt;
  return std::chrono::milliseconds(static_cast<std::int64_t>(seconds * 1000 + 0.5));
}

std::optional<logFormat> parseLogFormat(std::string_view text) {
  std::string value = toLowerAscii(trimSpace(text));
  if (value.empty() || value == "text") return logFormat::text;
  if (value == "json") return logFormat::json;
  return std::nullopt;
}

void applyLogFormatSetting() {
  std::string value = envValue("TESSLIN_LOG_FORMAT");
  auto format = parseLogFormat(value);
  setLogFormat(format.value_or(logFormat::text));
  if (!format) logService("TESSLIN_LOG_FORMAT " + quoteText(value) + " is neither text nor json; using text");
}

std::optional<std::chrono::milliseconds> parseDrainTimeout(std::string_view text) {
  text = trimSpace(text);
  double unit = 1000;
  if (text.ends_with('h')) {
    unit = 3600.0 * 1000;
  } else if (text.ends_with('m')) {
    unit = 60.0 * 1000;
  } else if (!text.ends_with('s')) {
    unit = 0;
  }
  if (unit != 0) {
    text.remove_suffix(1);
  } else {
    unit = 1000;
  }
  if (text.empty() || text.size() > 12) return std::nullopt;
  double amount = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), amount, std::chars_format::fixed);
  if (ec != std::errc() || end != text.data() + text.size() || !(amount > 0)) return std::nullopt;
  // A year is more than any drain needs and keeps the milliseconds far from overflowing.
  const double millis = std::min(amount * unit, 365.0 * 24 * 3600 * 1000);
  return std::chrono::milliseconds(static_cast<std::int64_t>(millis + 0.5));
}

std::string loadPanelEnvironment() {
  std::error_code ec;
  std::string workingDirectory = std::filesystem::current_path(ec).string();
  if (ec) workingDirectory.clear();
  std::string panelRoot = envValue("TESSLIN_PANEL_ROOT");
  if (panelRoot.empty()) panelRoot = workingDirectory;
  // A missing or unreadable .env is normal: the environment alone is used.
  (void)loadDotEnv((std::filesystem::path(panelRoot) / ".env").lexically_normal().string());
  return panelRoot;
}

// Limits and denied networks: settings against users with a valid token.
namespace {

result<std::size_t> countSetting(const char* name, std::size_t fallback) {
  std::string value = envValue(name);
  if (value.empty()) return fallback;
  std::size_t count = 0;
  for (char c : value) {
    if (c < '0' || c > '9' || count > 100000000) return error(std::string("invalid ") + name + ": " + quoteText(value));
    count = count * 10 + static_cast<std::size_t>(c - '0');
  }
  return count;
}

// A size in bytes, up to 2^62.
result<std::uint64_t> byteCountSetting(const char* name, std::uint64_t fallback) {
  std::string value = envValue(name);
  if (value.empty()) return fallback;
  std::uint64_t count = 0;
  for (char c : value) {
    if (c < '0' || c > '9' || count > (1ull << 62) / 10) return error(std::string("invalid ") + name + ": " + quoteText(value));
    count = count * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return count;
}

}  // namespace

result<usageLimitSettings> readUsageLimits() {
  usageLimitSettings limits;
  const std::pair<const char*, std::size_t usageLimitSettings::*> settings[] = {
      {"TESSLIN_MAX_SESSIONS_PER_USER", &usageLimitSettings::SessionsPerUser},
      {"TESSLIN_MAX_SESSIONS", &usageLimitSettings::Sessions},
      {"TESSLIN_MAX_DIALS_PER_USER", &usageLimitSettings::DialsPerUser},
      {"TESSLIN_MAX_DIALS", &usageLimitSettings::Dials},
      {"TESSLIN_PROBES_PER_MINUTE_PER_USER", &usageLimitSettings::ProbesPerMinutePerUser},
      {"TESSLIN_PROBES_PER_MINUTE", &usageLimitSettings::ProbesPerMinute},
      {"TESSLIN_CONNECTS_PER_MINUTE_PER_USER", &usageLimitSettings::ConnectsPerMinutePerUser},
      {"TESSLIN_MAX_WEBSOCKETS_PER_USER", &usageLimitSettings::WebSocketsPerUser},
      {"TESSLIN_MAX_ATTACHMENTS_PER_SESSION", &usageLimitSettings::AttachmentsPerSession},
      {"TESSLIN_MAX_TRANSFERS_PER_USER", &usageLimitSettings::TransfersPerUser},
      {"TESSLIN_MAX_TRANSFERS", &usageLimitSettings::Transfers},
  };
  for (const auto& [name, member] : settings) {
    auto value = countSetting(name, limits.*member);
    if (!value) return value.err();
    limits.*member = *value;
  }
  auto bytes = byteCountSetting("TESSLIN_MAX_TRANSFER_BYTES", limits.MaxTransferBytes);
  if (!bytes) return bytes.err();
  limits.MaxTransferBytes = *bytes;
  return limits;
}

result<std::vector<ipNetwork>> parseDeniedNetworks(std::string_view list) {
  std::vector<ipNetwork> networks;
  for (std::string_view piece : splitAll(list, ',')) {
    std::string entry(trimSpace(piece));
    if (entry.empty()) continue;
    auto invalid = [&] { return error("invalid TESSLIN_DENIED_NETWORKS entry " + quoteText(entry)); };
    std::string address = entry;
    std::optional<unsigned> prefix;
    if (size_t slash = entry.find('/'); slash != std::string::npos) {
      address = entry.substr(0, slash);
      std::string digits = entry.substr(slash + 1);
      if (digits.empty() || digits.size() > 3 || digits.find_first_not_of("0123456789") != std::string::npos) {
        return invalid();
      }
      prefix = static_cast<unsigned>(std::stoul(digits));
    }
    auto parsedAddress = parseIPAddress(address);
    if (!parsedAddress) return invalid();
    std::vector<std::uint8_t> parsed = ipAddressBytes(*parsedAddress);
    // A mapped IPv4 address is the IPv4 address; a prefix given for it counts from its 16 bytes.
    if (parsedAddress->is_v6() && parsedAddress->to_v6().is_v4_mapped()) {
      parsed.erase(parsed.begin(), parsed.begin() + 12);
      if (prefix) {
        if (*prefix < 96) return invalid();
        *prefix -= 96;
      }
    }
    const unsigned bits = static_cast<unsigned>(parsed.size() * 8);
    unsigned length = prefix.value_or(bits);
    if (length > bits) return invalid();
    ipNetwork network{parsed, std::vector<std::uint8_t>(parsed.size(), 0)};
    for (unsigned i = 0; i < length; ++i) network.mask[i / 8] |= static_cast<std::uint8_t>(0x80u >> (i % 8));
    for (size_t i = 0; i < network.base.size(); ++i) network.base[i] &= network.mask[i];
    networks.push_back(std::move(network));
  }
  return networks;
}

namespace {

// More threads than this are a typing error, not a machine.
constexpr std::size_t maxEventLoopThreads = 1024;

}  // namespace

result<appConfig> buildAppConfig(std::string panelRoot) {
  appConfig config;
  config.PanelRoot = std::move(panelRoot);
  config.BindAddr = envValue("TESSLIN_BIND");
  if (config.BindAddr.empty()) {
    std::string port = envValue("TESSLIN_PORT");
    config.BindAddr = "127.0.0.1:" + (port.empty() ? std::string("9393") : port);
  }
  auto secret = chooseTokenSecret(envValue("TESSLIN_TOKEN_SECRET"), envValue("SESSION_SECRET"));
  if (!secret) return secret.err();
  config.Secret = std::move(*secret);
  config.UseTLS = parseBoolEnv("ENABLE_HTTPS");
  config.TLSCert = envValue("SSL_CERT_PATH");
  config.TLSKey = envValue("SSL_KEY_PATH");
  config.WSFallback = buildWSFallbackURL(envValue("TESSLIN_PUBLIC_URL"), envValue("TESSLIN_WS_PUBLIC_URL"));
  std::string allowedHosts = envValue("TESSLIN_ALLOWED_HOSTS");
  for (std::string_view host : splitAll(allowedHosts, ',')) {
    std::string entry = toLowerUnicode(trimSpace(host));
    if (!entry.empty()) config.AllowedHosts.push_back(std::move(entry));
  }
  const char* proxies = std::getenv("TESSLIN_TRUSTED_PROXIES");
  config.TrustedProxies = parseTrustedProxies(proxies == nullptr ? "" : proxies);
  config.WSOrigin = websocketOrigin(config.WSFallback);
  auto limits = readUsageLimits();
  if (!limits) return limits.err();
  config.Limits = *limits;
  auto denied = parseDeniedNetworks(envValue("TESSLIN_DENIED_NETWORKS"));
  if (!denied) return denied.err();
  config.DeniedNetworks = std::move(*denied);
  config.CoreDumps = parseBoolEnv("TESSLIN_CORE_DUMPS");
  if (config.UseTLS && (config.TLSCert.empty() || config.TLSKey.empty())) config.UseTLS = false;

  // Limits against whoever can reach the port.
  config.MaxConnections = countEnv("TESSLIN_MAX_CONNECTIONS", config.MaxConnections, 1);
  config.MaxConnectionsPerIP = countEnv("TESSLIN_MAX_CONNECTIONS_PER_IP", config.MaxConnectionsPerIP, 0);
  auto rejectLines = countSetting("TESSLIN_LOGGED_TOKEN_REJECTS_PER_SECOND", config.LoggedTokenRejectsPerSecond);
  if (!rejectLines) return rejectLines.err();
  config.LoggedTokenRejectsPerSecond = *rejectLines;
  config.MetricsBind = envValue("TESSLIN_METRICS_BIND");
  auto threads = countSetting("TESSLIN_THREADS", 0);
  if (!threads || *threads > maxEventLoopThreads) {
    return error("invalid TESSLIN_THREADS: " + quoteText(envValue("TESSLIN_THREADS")));
  }
  config.Threads = static_cast<unsigned>(*threads);
  if (std::string timeout = envValue("TESSLIN_SHUTDOWN_TIMEOUT"); !timeout.empty()) {
    if (auto parsed = parseShutdownTimeout(timeout)) {
      config.ShutdownTimeout = *parsed;
    } else {
      logService("TESSLIN_SHUTDOWN_TIMEOUT " + quoteText(timeout) + " is not a number of seconds; using 5");
    }
  }
  if (std::string timeout = envValue("TESSLIN_DRAIN_TIMEOUT"); !timeout.empty()) {
    if (auto parsed = parseDrainTimeout(timeout)) {
      config.DrainTimeout = *parsed;
    } else {
      logService("TESSLIN_DRAIN_TIMEOUT " + quoteText(timeout) + " is not a duration; using 4h");
    }
  }
  return config;
}

}  // namespace tesslin
