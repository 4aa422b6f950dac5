/*
 * Builds the tokens and messages that the load client sends and decodes the ones it receives.
 * Encoding copies the caller's views into owned strings and hands them to the server's own token
 * and message code, so both sides share one format. Decoding tries a direct scan for the common
 * output message first and falls back to Boost.JSON for any other shape. Both paths fill the same
 * caller-owned struct, which is cleared before either runs.
 */
#include "wire.h"

#include <boost/json.hpp>
#include <chrono>

#include "base/text.h"
#include "server/token.h"
#include "server/wsmessage.h"

namespace tesslin::bench {

std::string mintToken(std::string_view secret, std::string_view uid, std::string_view ip,
                      std::int64_t lifetimeSeconds) {
  using namespace std::chrono;
  const auto nowMs = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  // The expiry is an absolute wall-clock time in milliseconds, so a lifetime of 60 seconds adds
  // 60000 to the current time.
  return tesslin::mintToken(secret, {.Version = 1,
                                     .UserID = std::string(uid),
                                     .IP = std::string(ip),
                                     .ExpMS = nowMs + lifetimeSeconds * 1000});
}

std::string encodeOutgoing(const outgoing& m) {
  return encodeMessage({.Type = std::string(m.type),
                        .SessionID = std::string(m.sessionId),
                        .Command = std::string(m.command),
                        .Password = std::string(m.password),
                        .Data = std::string(m.data),
                        .Cols = m.cols,
                        .Rows = m.rows});
}

namespace {

bool readHex4(std::string_view s, size_t at, unsigned& value) {
  if (at + 4 > s.size()) return false;
  value = 0;
  for (size_t i = 0; i < 4; ++i) {
    int v = hexDigitValue(s[at + i]);
    if (v < 0) return false;
    value = value * 16 + static_cast<unsigned>(v);
  }
  return true;
}

// Decodes the JSON string body that starts at `at` (just after the opening quote) into
// `out`. Returns the index just past the closing quote, or 0 on a malformed string.
size_t decodeJsonString(std::string_view s, size_t at, std::string& out) {
  out.reserve(out.size() + (s.size() - at));
  size_t i = at;
  while (i < s.size()) {
    // Copy the run of plain bytes in one go.
    size_t run = i;
    while (run < s.size() && s[run] != '"' && s[run] != '\\') ++run;
    out.append(s.data() + i, run - i);
    i = run;
    if (i >= s.size()) return 0;
    if (s[i] == '"') return i + 1;
    if (i + 1 >= s.size()) return 0;
    char e = s[i + 1];
    i += 2;
    switch (e) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '/': out += '/'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        unsigned cp = 0;
        if (!readHex4(s, i, cp)) return 0;
        i += 4;
        if (cp >= 0xD800 && cp < 0xDC00) {
          unsigned low = 0;
          if (i + 6 <= s.size() && s[i] == '\\' && s[i + 1] == 'u' && readHex4(s, i + 2, low) && low >= 0xDC00 &&
              low < 0xE000) {
            // Joins a surrogate pair: D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            i += 6;
          } else {
            // Only the lone high half is consumed here; whatever follows it is decoded by the next
            // round of the loop.
            cp = 0xFFFD;
          }
        } else if (cp >= 0xDC00 && cp < 0xE000) {
          cp = 0xFFFD;
        }
        appendRune(out, cp);
        break;
      }
      default: return 0;
    }
  }
  return 0;
}

bool decodeSlow(std::string_view text, incoming& into) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(text, ec);
  if (ec || !v.is_object()) return false;
  const auto& o = v.get_object();
  auto str = [&](const char* key, std::string& field) {
    // A member that is absent or not a string leaves its field as it was, so the caller has to
    // clear the fields beforehand.
    if (auto* p = o.if_contains(key); p && p->is_string()) field.assign(p->get_string().begin(), p->get_string().end());
  };
  auto* type = o.if_contains("type");
  if (!type || !type->is_string()) return false;
  str("type", into.type);
  str("sessionId", into.sessionId);
  str("data", into.data);
  str("error", into.error);
  return true;
}

}  // namespace

bool decodeIncoming(std::string_view text, incoming& into) {
  into.type.clear();
  into.sessionId.clear();
  into.data.clear();
  into.error.clear();
  // The service writes output as exactly this prefix, the escaped data, "}" and a line
  // feed; decode that form directly and leave everything else to a full JSON reader.
  static constexpr std::string_view outputPrefix = "{\"type\":\"output\",\"data\":\"";
  if (text.starts_with(outputPrefix)) {
    size_t end = decodeJsonString(text, outputPrefix.size(), into.data);
    std::string_view rest = end ? text.substr(end) : std::string_view{};
    // Anything after the data other than the closing brace, such as a further member, sends the
    // message to the full reader.
    if (end && (rest == "}\n" || rest == "}")) {
      into.type = "output";
      return true;
    }
    // The scan may have appended part of the text before giving up, and decodeSlow does not clear
    // it when parsing fails.
    into.data.clear();
  }
  return decodeSlow(text, into);
}

}  // namespace tesslin::bench
