/*
 * Answers a page request with the terminal page, or with a plain 401 when the access check fails.
 * One fresh nonce per answer goes both into the Content-Security-Policy header and into the page
 * text, and the token from the access check goes into the page's boot block. The helpers for query
 * values and text replacement are pure functions of their arguments.
 */
#include "server/page.h"

#include <boost/url/parse.hpp>

#include "base/crypto.h"
#include "base/jsontext.h"
#include "base/log.h"
#include "base/percent.h"
#include "base/plaintext.h"
#include "base/text.h"
#include "server/detail/access.h"
#include "server/detail/page.h"
#include "web/terminal_page.h"

namespace tesslin {
namespace {

constexpr size_t nonceBytes = 16;

httpResponse rejectToken() {
  httpResponse response = plainTextResponse(http::status::unauthorized, "invalid or expired terminal token\n");
  response.set("X-Content-Type-Options", "nosniff");
  return response;
}

}  // namespace

// One pass from left to right that never looks at inserted text again, so `to` may contain `from`.
// Matches do not overlap: "aaa" with "aa" replaced by "b" gives "ba".
std::string replaceAll(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  // An empty `from` would match at every position without moving `start`, and the loop below would
  // never end.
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
    // A pair with a raw semicolon is dropped whole, not split at it.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t equals = pair.find('=');
    auto key = decodePercentEscapes(pair.substr(0, equals), plusSign::space);
    if (!key || *key != name) continue;
    auto value = decodePercentEscapes(equals == std::string_view::npos ? std::string_view() : pair.substr(equals + 1),
                                      plusSign::space);
    // A value that does not decode does not end the search; a later pair of the same name can
    // still supply the answer. A name without an equals sign counts as present, with an empty
    // value.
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
    logTokenReject("index", access.err().message(), config.LoggedTokenRejectsPerSecond);
    return rejectToken();
  }

  httpResponse response{http::status::ok, 11};
  response.set(http::field::content_type, "text/html; charset=utf-8");
  response.set(http::field::cache_control, "no-store");
  response.set("X-Content-Type-Options", "nosniff");
  response.set("Referrer-Policy", "no-referrer");

  auto raw = random(nonceBytes);
  // Without a full nonce no page goes out. The content type set above is overwritten for the plain
  // text, while no-store and the other headers stay on the 500.
  if (!raw || raw->size() != nonceBytes) {
    response.result(http::status::internal_server_error);
    response.set(http::field::content_type, "text/plain; charset=utf-8");
    response.body() = "internal error\n";
    return response;
  }
  std::string nonce = base64Encode(*raw);

  // The nonce here must be the one handed to fillPageTemplate below: a browser refuses inline
  // scripts and styles whose nonce differs from the policy's.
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

// The order matters: if the boot block went in first, a token or fallback holding the nonce
// placeholder would be rewritten by the nonce pass. A template without the boot placeholder comes
// back with only its nonces filled in.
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
