/*
 * Pins the exact output of the base helpers for text, JSON strings, base64, HMAC and errors,
 * mostly at their edges: cut or invalid UTF-8, control bytes, non-canonical encodings. The tests
 * share no state and can run in any order. The table tests walk input and expected pairs with
 * non-fatal checks, so one wrong row does not hide the rest.
 */
#include "base/crypto.h"
#include "base/error.h"
#include "base/jsontext.h"
#include "base/text.h"

#include <gtest/gtest.h>

namespace tesslin {
namespace {

// The bound counts bytes and includes the six-byte marker " [...]". "one more byte" has 13 bytes,
// so a bound of 12 keeps six of them. The four euro signs take 12 bytes: a bound of 10 leaves
// four, and only one whole three-byte sign fits, giving nine bytes in all.
TEST(text, boundedTextCutsAtACharacterAndMarksTheCut) {
  struct testCase {
    std::string_view text;
    std::size_t bound;
    std::string_view expected;
  } cases[] = {
      {"short", 10, "short"},
      {"exactly-10", 10, "exactly-10"},
      {"one more byte", 12, "one mo [...]"},
      {"\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac", 10, "\xe2\x82\xac [...]"},  // never half a character
      {"bad \xff", 20, "bad \xef\xbf\xbd"},
      {"abcdefgh", 3, " [."},  // a bound below the marker still holds
  };
  for (const auto& c : cases) {
    const std::string bounded = boundedText(c.text, c.bound);
    EXPECT_EQ(bounded, c.expected) << c.text;
  }
}

TEST(text, trimAndSplitUseUnicodeWhiteSpace) {
  EXPECT_EQ(trimSpace("\xc2\xa0 ab c\t\xe3\x80\x80"), "ab c");
  EXPECT_EQ(trimSpace("\xff x \xff"), "\xff x \xff");  // invalid bytes are not space
  auto words = splitFields(" ssh\xc2\xa0root@h\xe2\x80\x83-p\t22 ");
  // Fatal, because the indexing below would run past the end of a shorter result. Spaces at either
  // end must not yield empty fields.
  ASSERT_EQ(words.size(), 4u);
  EXPECT_EQ(words[1], "root@h");
  EXPECT_EQ(words[2], "-p");
}

// Repair puts in one U+FFFD per invalid byte, not one per broken sequence: the three bytes of a
// surrogate give three.
TEST(text, everyInvalidByteIsRepairedAndValidTextIsKept) {
  struct testCase {
    std::string_view text;
    std::string_view repaired;
  } cases[] = {
      {"", ""},
      {"plain \x7f", "plain \x7f"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xef\xbf\xbd", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xef\xbf\xbd"},
      {"a\xff" "b", "a\xef\xbf\xbd" "b"},
      {"\xc3", "\xef\xbf\xbd"},                                  // cut short at the end
      {"\xe2\x82x", "\xef\xbf\xbd\xef\xbf\xbdx"},                // cut short before ASCII
      {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},                 // overlong
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // a surrogate
      {"\xf4\x90\x80\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // past U+10FFFF
  };
  for (const auto& c : cases) {
    EXPECT_EQ(repairUtf8(c.text), c.repaired) << quoteText(c.text);
    // Text is valid exactly when repair leaves it unchanged, which also holds for text that
    // already contains U+FFFD.
    EXPECT_EQ(isValidUtf8(c.text), c.text == c.repaired) << quoteText(c.text);
  }
}

TEST(text, hexDigitsInEitherCase) {
  EXPECT_EQ(hexDigitValue('0'), 0);
  EXPECT_EQ(hexDigitValue('9'), 9);
  EXPECT_EQ(hexDigitValue('a'), 10);
  EXPECT_EQ(hexDigitValue('F'), 15);
  // Most of these are the direct neighbours of the three accepted ranges, where an off-by-one
  // comparison would show.
  for (char c : {'g', 'G', '/', ':', '@', '`', ' ', '\0'}) EXPECT_EQ(hexDigitValue(c), -1) << int(c);
}

TEST(text, quoteEscapesLikeLogFormats) {
  EXPECT_EQ(quoteText("a\"b\\c\n\x01\xff"), "\"a\\\"b\\\\c\\n\\x01\\xff\"");
  EXPECT_EQ(quoteText("caf\xc3\xa9"), "\"caf\xc3\xa9\"");
}

TEST(text, escapeControlCharactersLeavesNothingATerminalActsOn) {
  // Some literals are split in two because a hex escape takes in every hex digit after it: "\x9b"
  // followed directly by "31m" would be read as one longer escape.
  const std::pair<std::string, std::string> cases[] = {
      {"plain ü text, a \\ backslash", "plain ü text, a \\ backslash"},
      {"\x1b[2J\x1b]0;title\x07", "\\x1b[2J\\x1b]0;title\\a"},
      {"csi \xc2\x9b" "31m, osc \xc2\x9d" "0;t\xc2\x9c", "csi \\u009b31m, osc \\u009d0;t\\u009c"},
      {"del\x7f nul", "del\\x7f nul"},
      {"right\xe2\x80\xaeto left", "right\\u202eto left"},
      {"tab\tline\r\nend", "tab line  end"},
      {"bad \xff byte", "bad \\xff byte"},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(escapeControlCharacters(in), want) << quoteText(in);
    // Backslashes pass through unescaped, so a second pass changes nothing.
    EXPECT_EQ(escapeControlCharacters(want), want) << "applied again";
  }
  // The explicit length keeps the NUL and the "b" after it in the string.
  EXPECT_EQ(escapeControlCharacters(std::string("a\0b", 3)), "a\\x00b");
  // Only the line feed survives here; the carriage return still becomes a space.
  EXPECT_EQ(escapeControlCharacters("one\r\ntwo\x1b", lineFeeds::kept), "one \ntwo\\x1b");
}

TEST(jsonText, escapesEverySpecialForm) {
  std::string out;
  appendJsonString(out, "<a>&\"\\\b\f\n\r\t\x01\x1f\xe2\x80\xa8 \xe2\x80\xa9\xff\xc3\xa9");
  EXPECT_EQ(out,
            "\"\\u003ca\\u003e\\u0026\\\"\\\\\\b\\f\\n\\r\\t\\u0001\\u001f\\u2028 \\u2029\\ufffd\xc3\xa9\"");
  out.clear();
  appendJsonString(out, std::string("\0x\xe2\x80", 4));  // NUL, then a truncated sequence
  EXPECT_EQ(out, "\"\\u0000x\\ufffd\\ufffd\"");
}

// Long runs of plain text are skipped a word at a time: a byte to work on must be
// found wherever it falls in a word.
TEST(jsonText, findsEverySpecialByteAtEveryPlaceInLongText) {
  std::vector<std::string> specials = {"\"", "\\", "<", ">", "&", "\x7f", "\xc3\xa9", "\xe2\x80\xa8", "\xff"};
  for (int c = 0; c < 0x20; ++c) specials.emplace_back(1, static_cast<char>(c));
  for (const auto& special : specials) {
    std::string alone;
    // The short result serves as the reference, so this test proves only that long text agrees
    // with short; the test above checks the escapes themselves.
    appendJsonString(alone, special);  // short: byte by byte
    const std::string escaped = alone.substr(1, alone.size() - 2);
    for (std::size_t at = 0; at <= 20; ++at) {
      std::string text = std::string(at, 'a') + special + std::string(20 - at, 'b');
      std::string out;
      appendJsonString(out, text);
      EXPECT_EQ(out, "\"" + std::string(at, 'a') + escaped + std::string(20 - at, 'b') + "\"")
          << "byte " << static_cast<int>(static_cast<unsigned char>(special[0])) << " at " << at;
    }
  }
}

TEST(crypto, base64RoundTripsAndRejectsNonCanonical) {
  EXPECT_EQ(base64Encode("hello"), "aGVsbG8=");
  EXPECT_EQ(base64UrlEncode("\xfb\xff"), "-_8");
  EXPECT_EQ(base64Decode("aGVsbG8=", base64Alphabet::standard, base64Padding::required), "hello");
  EXPECT_FALSE(base64Decode("aGVsbG8", base64Alphabet::standard, base64Padding::required));
  EXPECT_EQ(base64Decode("aGVsbG8", base64Alphabet::url, base64Padding::forbidden), "hello");
  // "8" is 111100 and "9" is 111101: the last two bits lie beyond the final byte, so a lax decoder
  // would read both as "hello".
  EXPECT_FALSE(base64Decode("aGVsbG9=", base64Alphabet::standard, base64Padding::required));  // stray bits
  EXPECT_FALSE(base64Decode("aGVs bG8=", base64Alphabet::standard, base64Padding::required));
}

TEST(crypto, hmacMatchesRfc4231Case2) {
  EXPECT_EQ(hexEncode(hmacSha256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(error, wrappedSentinelIsFoundByIdentityNotText) {
  const error sentinel("ssh target is not allowed");
  error wrapped = error::wrap("dial tcp 169.254.169.254:22", sentinel);
  EXPECT_EQ(wrapped.message(), "dial tcp 169.254.169.254:22: ssh target is not allowed");
  EXPECT_TRUE(wrapped.is(sentinel));
  // Equal text does not make two errors the same; a caller has to compare with the sentinel object
  // itself.
  EXPECT_FALSE(error("ssh target is not allowed").is(sentinel));
}

}  // namespace
}  // namespace tesslin
