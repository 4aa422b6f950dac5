#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tesslin {

// Decodes the UTF-8 sequence at s[pos]. Returns the code point and sets `length`
// to the bytes it took; an invalid or truncated sequence gives 0xFFFD with length 1.
char32_t decodeRune(std::string_view s, size_t pos, size_t& length);

// Appends the UTF-8 encoding of `rune`.
void appendRune(std::string& out, char32_t rune);

// `s` with every byte that is not part of a valid UTF-8 sequence replaced by U+FFFD,
// one replacement per byte; valid text comes back unchanged.
std::string repairUtf8(std::string_view s);

// True when `s` is valid UTF-8 (repairUtf8 would leave it unchanged).
bool isValidUtf8(std::string_view s);

// The value of one hexadecimal digit (either case), or -1 for any other character.
int hexDigitValue(char c);

// The lower-case hexadecimal digits, by value.
inline constexpr char lowerHexDigits[] = "0123456789abcdef";

// Removes Unicode white space at both ends.
std::string_view trimSpace(std::string_view s);

// Splits at runs of Unicode white space; never yields an empty word.
std::vector<std::string_view> splitFields(std::string_view s);

// Splits at every occurrence of `sep` (empty pieces kept).
std::vector<std::string_view> splitAll(std::string_view s, char sep);

// Unicode lower-casing (simple mappings of the common alphabets; other
// characters and invalid bytes are kept as they are).
std::string toLowerUnicode(std::string_view s);

// ASCII-only helpers.
std::string toLowerAscii(std::string_view s);
bool equalFoldAscii(std::string_view a, std::string_view b);
bool startsWithFoldAscii(std::string_view s, std::string_view prefix);

// `s` as valid UTF-8 (repairUtf8) of at most `maxBytes` bytes: a longer text is cut at a
// character boundary and ends with " [...]" (within the bound) to show the cut.
std::string boundedText(std::string_view s, std::size_t maxBytes);

// The text in double quotes with backslash escapes for quotes, backslashes,
// control and non-printable characters and invalid bytes (the %q form of log lines and messages).
std::string quoteText(std::string_view s);

// What escapeControlCharacters does with a line feed.
enum class lineFeeds { asSpaces, kept };

// `s` made safe to show in a terminal: tabs and line breaks as one space each (line feeds
// kept when asked), and every other character that quoteText escapes (C0 and C1 controls,
// DEL, bidirectional overrides and other invisible formatting characters, invalid bytes)
// written as that escape ("\x1b", "\u009b", "\u202e"); the rest, backslashes included,
// as it is. Applied again, it changes nothing.
std::string escapeControlCharacters(std::string_view s, lineFeeds feeds = lineFeeds::asSpaces);

// A panel user's id in the one form in which terminal sessions, usage limits and
// host-key pins all know it: white space trimmed at both ends, then every NUL byte
// removed (a pin key separates owner and host with one). Access tokens whose id is not
// in this form already are refused, so that no two of those parts tell users apart
// differently.
std::string normalizeOwnerID(std::string_view id);

// True when quoteText would write `rune` as it is.
bool isPrintableRune(char32_t rune);

}  // namespace tesslin
