#include "base/jsontext.h"

#include "base/text.h"

namespace tesslin {
namespace {

// Bytes that leave the fast path: controls, '"', '\', '<', '>', '&' and every non-ASCII byte.
constexpr bool needsWork(unsigned char c) {
  return c < 0x20 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&' || c >= 0x80;
}

struct workTable {
  bool slow[256];
  constexpr workTable() : slow() {
    for (int i = 0; i < 256; ++i) slow[i] = needsWork(static_cast<unsigned char>(i));
  }
};
constexpr workTable table;

}  // namespace

void appendJsonString(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  const char* data = s.data();
  size_t n = s.size();
  size_t runStart = 0;
  size_t i = 0;
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(data[i]);
    if (!table.slow[c]) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      size_t length = 0;
      char32_t r = decodeRune(s, i, length);
      // Length 1 marks a byte that does not decode; a genuine U+FFFD takes three bytes in UTF-8
      // and stays in the run. Only one byte is skipped, so decoding resumes at the very next one.
      if (r == 0xFFFD && length == 1) {
        out.append(data + runStart, i - runStart);
        out.append("\\ufffd");
        i += 1;
        runStart = i;
      } else if (r == 0x2028 || r == 0x2029) {
        out.append(data + runStart, i - runStart);
        out.append(r == 0x2028 ? "\\u2028" : "\\u2029");
        i += length;
        runStart = i;
      } else {
        // Other valid characters join the pending run, so runStart stays put.
        i += length;
      }
      continue;
    }
    out.append(data + runStart, i - runStart);
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default: {
        char esc[6] = {'\\', 'u', '0', '0', lowerHexDigits[c >> 4], lowerHexDigits[c & 15]};
        out.append(esc, 6);
      }
    }
    ++i;
    runStart = i;
  }
  out.append(data + runStart, n - runStart);
  out.push_back('"');
}

}  // namespace tesslin
