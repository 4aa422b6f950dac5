#include "base/jsontext.h"

#include <cstdint>
#include <cstring>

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

// Eight bytes at once: true when none of them leaves the fast path. Exact as a yes or no
// (the borrow of the zero-byte tests only ever spreads above a byte that matched).
bool wordIsPlain(std::uint64_t w) {
  constexpr std::uint64_t ones = 0x0101010101010101ull;
  constexpr std::uint64_t highs = 0x8080808080808080ull;
  auto hasZeroByte = [](std::uint64_t x) { return ((x - ones) & ~x & highs) != 0; };
  auto hasByte = [&](std::uint64_t x, unsigned char c) { return hasZeroByte(x ^ (ones * c)); };
  if ((w & highs) != 0) return false;                   // non-ASCII
  if (((w - ones * 0x20) & ~w & highs) != 0) return false;  // a control byte (all bytes below 0x80 here)
  return !hasByte(w, '"') && !hasByte(w, '\\') && !hasByte(w, '<') && !hasByte(w, '>') && !hasByte(w, '&');
}

}  // namespace

void appendJsonString(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  const char* data = s.data();
  size_t n = s.size();
  size_t runStart = 0;
  size_t i = 0;
  // A word that holds a byte to work on is gone through byte by byte before words are
  // tried again.
  size_t bytewiseUntil = 0;
  while (i < n) {
    // Terminal output is mostly plain text: skip it a word at a time.
    if (i >= bytewiseUntil) {
      while (i + 8 <= n) {
        std::uint64_t w;
        std::memcpy(&w, data + i, 8);
        if (!wordIsPlain(w)) break;
        i += 8;
      }
      bytewiseUntil = i + 8;
      if (i >= n) break;
    }
    unsigned char c = static_cast<unsigned char>(data[i]);
    if (!table.slow[c]) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      size_t length = 0;
      char32_t r = decodeRune(s, i, length);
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
