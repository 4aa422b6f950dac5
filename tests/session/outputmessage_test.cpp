#include "session/outputmessage.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "server/wsmessage.h"

namespace tesslin {
namespace {

TEST(encodeOutputMessage, escapesHtmlControlsSeparatorsAndInvalidBytes) {
  std::string data = "<b>&\x1b[0m\r\n\t\b\f\x01 \xE2\x80\xA8\xE2\x80\xA9 \xC3\xA9 \xFF \xE2\x82";
  EXPECT_EQ(encodeOutputMessage(data),
            "{\"type\":\"output\",\"data\":\"\\u003cb\\u003e\\u0026\\u001b[0m\\r\\n\\t\\b\\f\\u0001 \\u2028\\u2029 "
            "\xC3\xA9 \\ufffd \\ufffd\\ufffd\"}\n");
}

// Attachments write the session's chunks as they are, beside messages the WebSocket
// record writes: both must be the same bytes.
TEST(encodeOutputMessage, matchesTheMessageRecordWriter) {
  for (std::string data : {std::string(), std::string("x"), std::string(5000, 'a') + "<\"\\>"}) {
    EXPECT_EQ(encodeOutputMessage(data), encodeMessage({.Type = "output", .Data = data}));
  }
}

TEST(encodeOutputMessage, survivesJsonDecodingUnchanged) {
  std::string data = "a<b>&c \"q\" \\ \x1b[1m\xF0\x9F\x98\x80";
  auto wire = encodeOutputMessage(data);
  ASSERT_EQ(wire.back(), '\n');
  auto value = boost::json::parse(wire);
  EXPECT_EQ(value.at("data").as_string(), data);
}

}  // namespace
}  // namespace tesslin
