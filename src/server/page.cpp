#include "server/page.h"

#include <boost/url/parse.hpp>

#include "base/crypto.h"
#include "base/jsontext.h"
#include "base/log.h"
#include "base/text.h"
#include "server/detail/access.h"
#include "server/detail/page.h"
#include "web/terminal_page.h"

namespace tesslin {
namespace {

constexpr size_t nonceBytes = 16;

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Query-component unescaping: "%XX" and '+' as a space. Nothing on a bad escape.
std::optional<std::string> unescapeQuery(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      int high = hexValue(s[i + 1]), low = hexValue(s[i + 2]);
      if (high < 0 || low < 0) return std::nullopt;
      out.push_back(static_cast<char>(high * 16 + low));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

httpResponse rejectToken() {
  httpResponse response{http::status::unauthorized, 11};
  response.set(http::field::content_type, "text/plain; charset=utf-8");
  response.set("X-Content-Type-Options", "nosniff");
  response.body() = "invalid or expired terminal token\n";
  return response;
}

}  // namespace

std::string replaceAll(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  if (from.empty()) return std::string(text);
  size_t start = 0;
  for (size_t at; (at = text.find(from, start)) != std::string_view::npos; start = at + from.size()) {
    out.append(text.substr(start, at - start)).append(to);
  }
  out.append(text.substr(start));
  return out;
}

std::optional<std::string> firstQueryValue(std::string_view target, std::string_view name) {
  size_t question = target.find('?');
  if (question == std::string_view::npos) return std::nullopt;
  for (std::string_view pair : splitAll(target.substr(question + 1), '&')) {
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t equals = pair.find('=');
    auto key = unescapeQuery(pair.substr(0, equals));
    if (!key || *key != name) continue;
    auto value = unescapeQuery(equals == std::string_view::npos ? std::string_view() : pair.substr(equals + 1));
    if (!value) continue;
    return value;
  }
  return std::nullopt;
}

std::string websocketConnectSrc(std::string_view origin) {
  auto parsed = boost::urls::parse_uri_reference(trimSpace(origin));
  if (!parsed || parsed->encoded_host_and_port().empty()) return "'self'";
  std::string host(parsed->encoded_host_and_port());
  return "'self' ws://" + host + " wss://" + host;
}

httpResponse handleIndex(const incomingRequest& in, const appConfig& config) {
  return handleIndex(in, config, randomBytes);
}

httpResponse handleIndex(const incomingRequest& in, const appConfig& config, const randomSource& random) {
  auto access = checkAccess(in.request, in.peerAddress, {config.Secret, config.TrustedProxies});
  if (!access) {
    logService("index token reject: " + access.err().message());
    return rejectToken();
  }

  httpResponse response{http::status::ok, 11};
  response.set(http::field::content_type, "text/html; charset=utf-8");
  response.set(http::field::cache_control, "no-store");
  response.set("X-Content-Type-Options", "nosniff");
  response.set("Referrer-Policy", "no-referrer");

  auto raw = random(nonceBytes);
  if (!raw || raw->size() != nonceBytes) {
    response.result(http::status::internal_server_error);
    response.set(http::field::content_type, "text/plain; charset=utf-8");
    response.body() = "internal error\n";
    return response;
  }
  std::string nonce = base64Encode(*raw);

  std::string policy = "default-src 'self'; script-src 'self' 'nonce-";
  policy += nonce;
  policy += "'; style-src 'self' 'nonce-";
  policy += nonce;
  policy += "'; ";
  policy += "connect-src ";
  policy += websocketConnectSrc(config.WSOrigin);
  policy += ";";
  policy += " img-src 'self' data:; frame-ancestors 'self';";
  response.set("Content-Security-Policy", policy);

  response.body() = fillPageTemplate(terminalPageTemplate, nonce, access->Token, config.WSFallback);
  return response;
}

std::string bootJSON(std::string_view token, std::string_view wsFallback) {
  std::string out = "{\"token\":";
  appendJsonString(out, token);
  out += ",\"wsFallback\":";
  appendJsonString(out, wsFallback);
  out += "}";
  return out;
}

std::string fillPageTemplate(std::string_view pageTemplate, std::string_view nonce, std::string_view token,
                             std::string_view wsFallback) {
  // The nonce cannot hold the boot placeholder, and the boot block is filled
  // in once, at its first occurrence: what the values hold is never looked at again.
  std::string page = replaceAll(pageTemplate, "__CSP_NONCE__", nonce);
  constexpr std::string_view bootPlaceholder = "__BOOT_JSON__";
  size_t at = page.find(bootPlaceholder);
  if (at != std::string::npos) page.replace(at, bootPlaceholder.size(), bootJSON(token, wsFallback));
  return page;
}

}  // namespace tesslin
