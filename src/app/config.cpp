#include "app/config.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <boost/url/parse.hpp>

#include "base/log.h"
#include "base/text.h"
#include "server/clientaddr.h"
#include "server/token.h"

namespace tesslin {
namespace {

// The system's text for an errno value, in lower case like every error text here.
std::string systemErrorText(int code) { return toLowerAscii(std::strerror(code)); }

result<std::string> readWholeFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return error("open " + path + ": " + systemErrorText(errno));
  std::string content;
  char buffer[8192];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      int saved = errno;
      ::close(fd);
      return error("read " + path + ": " + systemErrorText(saved));
    }
    if (n == 0) break;
    content.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return content;
}

bool isQuotePair(std::string_view value) {
  if (value.size() < 2) return false;
  char first = value.front();
  return (first == '"' || first == '\'') && value.back() == first;
}

// Host with port, without user information.
std::string hostAndPort(const boost::urls::url_view& url) { return std::string(url.encoded_host_and_port()); }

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
  if (config.UseTLS && (config.TLSCert.empty() || config.TLSKey.empty())) config.UseTLS = false;
  config.MetricsBind = envValue("TESSLIN_METRICS_BIND");
  if (std::string timeout = envValue("TESSLIN_SHUTDOWN_TIMEOUT"); !timeout.empty()) {
    if (auto parsed = parseShutdownTimeout(timeout)) {
      config.ShutdownTimeout = *parsed;
    } else {
      logService("TESSLIN_SHUTDOWN_TIMEOUT " + quoteText(timeout) + " is not a number of seconds; using 5");
    }
  }
  return config;
}

}  // namespace tesslin
