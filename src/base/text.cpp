#include "base/text.h"

#include <algorithm>

#include <cstdio>

namespace tesslin {

char32_t decodeRune(std::string_view s, size_t pos, size_t& length) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + pos;
  size_t left = s.size() - pos;
  length = 1;
  unsigned char b0 = p[0];
  if (b0 < 0x80) return b0;
  auto cont = [&](size_t i) { return i < left && (p[i] & 0xC0) == 0x80; };
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (!cont(1)) return 0xFFFD;
    length = 2;
    return (char32_t(b0 & 0x1F) << 6) | (p[1] & 0x3F);
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (left < 2) return 0xFFFD;
    unsigned char b1 = p[1];
    unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80;
    unsigned char hi = b0 == 0xED ? 0x9F : 0xBF;
    if (b1 < lo || b1 > hi || !cont(2)) return 0xFFFD;
    length = 3;
    return (char32_t(b0 & 0x0F) << 12) | (char32_t(b1 & 0x3F) << 6) | (p[2] & 0x3F);
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (left < 2) return 0xFFFD;
    unsigned char b1 = p[1];
    unsigned char lo = b0 == 0xF0 ? 0x90 : 0x80;
    unsigned char hi = b0 == 0xF4 ? 0x8F : 0xBF;
    if (b1 < lo || b1 > hi || !cont(2) || !cont(3)) return 0xFFFD;
    length = 4;
    return (char32_t(b0 & 0x07) << 18) | (char32_t(b1 & 0x3F) << 12) | (char32_t(p[2] & 0x3F) << 6) | (p[3] & 0x3F);
  }
  return 0xFFFD;
}

void appendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

std::string repairUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t pos = 0;
  while (pos < s.size()) {
    if (static_cast<unsigned char>(s[pos]) < 0x80) {
      out.push_back(s[pos++]);
      continue;
    }
    size_t length = 0;
    char32_t rune = decodeRune(s, pos, length);
    if (rune == 0xFFFD && length == 1) {
      out.append("\xEF\xBF\xBD");
    } else {
      out.append(s.substr(pos, length));
    }
    pos += length;
  }
  return out;
}

bool isValidUtf8(std::string_view s) {
  for (size_t pos = 0; pos < s.size();) {
    if (static_cast<unsigned char>(s[pos]) < 0x80) {
      ++pos;
      continue;
    }
    size_t length = 0;
    if (decodeRune(s, pos, length) == 0xFFFD && length == 1) return false;
    pos += length;
  }
  return true;
}

int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

namespace {

// True for the characters with the Unicode White_Space property.
bool isUnicodeSpace(char32_t r) {
  switch (r) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Only valid sequences count as white space; an invalid byte never does.
bool spaceAt(std::string_view s, size_t pos, size_t& length) {
  char32_t r = decodeRune(s, pos, length);
  if (r == 0xFFFD && length == 1 && static_cast<unsigned char>(s[pos]) >= 0x80) return false;
  return isUnicodeSpace(r);
}

// Length of the white space that ends exactly at `end`, or 0.
size_t spaceBefore(std::string_view s, size_t end) {
  for (size_t width = 1; width <= 3 && width <= end; ++width) {
    size_t length = 0;
    if (spaceAt(s, end - width, length) && length == width) return width;
  }
  return 0;
}

}  // namespace

std::string_view trimSpace(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    size_t length = 0;
    if (!spaceAt(s, begin, length)) break;
    begin += length;
  }
  size_t end = s.size();
  while (end > begin) {
    size_t width = spaceBefore(s, end);
    if (width == 0) break;
    end -= width;
  }
  return s.substr(begin, end - begin);
}

std::vector<std::string_view> splitFields(std::string_view s) {
  std::vector<std::string_view> words;
  size_t pos = 0;
  size_t wordStart = std::string_view::npos;
  while (pos < s.size()) {
    size_t length = 0;
    if (spaceAt(s, pos, length)) {
      if (wordStart != std::string_view::npos) {
        words.push_back(s.substr(wordStart, pos - wordStart));
        wordStart = std::string_view::npos;
      }
    } else if (wordStart == std::string_view::npos) {
      wordStart = pos;
    }
    pos += length;
  }
  if (wordStart != std::string_view::npos) words.push_back(s.substr(wordStart));
  return words;
}

std::vector<std::string_view> splitAll(std::string_view s, char sep) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  for (;;) {
    size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      pieces.push_back(s.substr(start));
      return pieces;
    }
    pieces.push_back(s.substr(start, at - start));
    start = at + 1;
  }
}

namespace {

char32_t lowerRune(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + 32 : r;
  if ((r >= 0xC0 && r <= 0xDE && r != 0xD7)) return r + 32;                       // Latin-1
  if (r >= 0x100 && r <= 0x17F) {                                                  // Latin Extended-A
    if (r == 0x130) return 'i';
    if (r == 0x178) return 0xFF;
    if ((r >= 0x139 && r <= 0x148) || (r >= 0x179 && r <= 0x17E)) return (r & 1) ? r + 1 : r;
    if (r == 0x131 || r == 0x138 || r == 0x149 || r == 0x17F) return r;
    return (r & 1) ? r : r + 1;
  }
  if (r >= 0x391 && r <= 0x3AB && r != 0x3A2) return r + 32;                        // Greek
  if (r == 0x386) return 0x3AC;
  if (r >= 0x388 && r <= 0x38A) return r + 37;
  if (r == 0x38C) return 0x3CC;
  if (r == 0x38E || r == 0x38F) return r + 63;
  if (r >= 0x410 && r <= 0x42F) return r + 32;                                     // Cyrillic
  if (r >= 0x400 && r <= 0x40F) return r + 80;
  if (r >= 0x460 && r <= 0x4FF && !(r >= 0x482 && r <= 0x489)) return (r & 1) ? r : r + 1;
  if (r >= 0xFF21 && r <= 0xFF3A) return r + 32;                                   // full-width Latin
  return r;
}

}  // namespace

std::string toLowerUnicode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t pos = 0;
  while (pos < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[pos]);
    if (c < 0x80) {
      out.push_back(static_cast<char>((c >= 'A' && c <= 'Z') ? c + 32 : c));
      ++pos;
      continue;
    }
    size_t length = 0;
    char32_t r = decodeRune(s, pos, length);
    if (r == 0xFFFD && length == 1) {
      out.push_back(s[pos]);
    } else {
      appendRune(out, lowerRune(r));
    }
    pos += length;
  }
  return out;
}

std::string toLowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

bool equalFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

bool startsWithFoldAscii(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && equalFoldAscii(s.substr(0, prefix.size()), prefix);
}

bool isPrintableRune(char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r >= 0x80 && r <= 0xA0) return false;  // C1 controls and the no-break space
  if (r == 0xAD || r == 0xFEFF) return false;
  if (r >= 0x200B && r <= 0x200F) return false;
  if (r >= 0x2028 && r <= 0x202E) return false;
  if (r >= 0x2060 && r <= 0x206F) return false;
  if (r != 0x20 && isUnicodeSpace(r)) return false;
  return true;
}

std::string boundedText(std::string_view s, std::size_t maxBytes) {
  std::string text = repairUtf8(s);
  if (text.size() <= maxBytes) return text;
  static constexpr std::string_view marker = " [...]";
  std::size_t keep = maxBytes > marker.size() ? maxBytes - marker.size() : 0;
  // Back to the start of a character.
  while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) --keep;
  text.resize(keep);
  text.append(marker.substr(0, std::min(marker.size(), maxBytes - keep)));
  return text;
}

std::string quoteText(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  size_t pos = 0;
  char buf[16];
  while (pos < s.size()) {
    size_t length = 0;
    char32_t r = decodeRune(s, pos, length);
    unsigned char c = static_cast<unsigned char>(s[pos]);
    if (r == 0xFFFD && length == 1 && c >= 0x80) {
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out.append(buf);
    } else if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
    } else if (isPrintableRune(r)) {
      out.append(s.substr(pos, length));
    } else {
      switch (r) {
        case '\a': out.append("\\a"); break;
        case '\b': out.append("\\b"); break;
        case '\f': out.append("\\f"); break;
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\t': out.append("\\t"); break;
        case '\v': out.append("\\v"); break;
        default:
          if (r < 0x80) {
            std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(r));
          } else if (r < 0x10000) {
            std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(r));
          } else {
            std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(r));
          }
          out.append(buf);
      }
    }
    pos += length;
  }
  out.push_back('"');
  return out;
}

std::string escapeControlCharacters(std::string_view s, lineFeeds feeds) {
  std::string out;
  out.reserve(s.size());
  for (size_t pos = 0; pos < s.size();) {
    size_t length = 0;
    const char32_t r = decodeRune(s, pos, length);
    const bool invalid = r == 0xFFFD && length == 1 && static_cast<unsigned char>(s[pos]) >= 0x80;
    if (!invalid && isPrintableRune(r)) {
      out.append(s.substr(pos, length));
    } else if (r == '\n' && feeds == lineFeeds::kept) {
      out.push_back('\n');
    } else if (r == '\t' || r == '\n' || r == '\r') {
      out.push_back(' ');
    } else {
      const std::string quoted = quoteText(s.substr(pos, length));
      out.append(quoted, 1, quoted.size() - 2);
    }
    pos += length;
  }
  return out;
}

std::string normalizeOwnerID(std::string_view id) {
  std::string normalized(trimSpace(id));
  std::erase(normalized, '\0');
  return normalized;
}

}  // namespace tesslin
