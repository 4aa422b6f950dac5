/*
 * Runs decodePercentEscapes over one table that covers both treatments of a plus sign, raw bytes,
 * and escapes that are cut short or hold a non-hex digit.
 */
#include "base/percent.h"

#include <gtest/gtest.h>

namespace tesslin {
namespace {

TEST(percentEscapes, decodeEveryByteAndRefuseMalformedEscapes) {
  using namespace std::string_literals;
  struct testCase {
    std::string text;
    plusSign plus;
    // No value means refused, which differs from the empty string that an empty text decodes to.
    std::optional<std::string> want;
  } cases[] = {
      {"", plusSign::space, ""},
      {"a+b%2Bc", plusSign::space, "a b+c"},
      {"a+b%2Bc", plusSign::literal, "a+b+c"},
      {"%41%6a%6A", plusSign::literal, "Ajj"},
      {"%e9%00x", plusSign::literal, "\xe9\0x"s},
      {"caf\xc3\xa9 x", plusSign::space, "caf\xc3\xa9 x"},
      {"%", plusSign::space, std::nullopt},
      {"ab%4", plusSign::space, std::nullopt},
      {"%zz", plusSign::literal, std::nullopt},
      {"%4g", plusSign::literal, std::nullopt},
      {"ok%2", plusSign::literal, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decodePercentEscapes(c.text, c.plus), c.want) << c.text;
  }
}

}  // namespace
}  // namespace tesslin
