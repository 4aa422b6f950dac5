#include "server/wsmessage.h"
#include "server/detail/wsmessage.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

namespace tesslin {
namespace {

TEST(wsMessageWire, writesMembersInRecordOrderAndLeavesOutEmptyOnes) {
  struct testCase {
    wsMessage message;
    std::string wire;
  };
  const testCase cases[] = {
      {{.Type = "output"}, "{\"type\":\"output\"}\n"},
      {{.Type = "connected", .SessionID = "abcdefgh"}, "{\"type\":\"connected\",\"sessionId\":\"abcdefgh\"}\n"},
      {{.Type = "probe-ok"}, "{\"type\":\"probe-ok\"}\n"},
      {{.Type = "resize", .Cols = 0, .Rows = 0}, "{\"type\":\"resize\"}\n"},
      {{}, "{\"type\":\"\"}\n"},
      {{.Type = "t", .SessionID = "s", .Command = "c", .Password = "p", .Data = "d", .Cols = -3, .Rows = 9,
        .Error = "e"},
       "{\"type\":\"t\",\"sessionId\":\"s\",\"command\":\"c\",\"password\":\"p\",\"data\":\"d\",\"cols\":-3,"
       "\"rows\":9,\"error\":\"e\"}\n"},
      {{.Type = "error", .Error = "a \"b\" \\ c"}, "{\"type\":\"error\",\"error\":\"a \\\"b\\\" \\\\ c\"}\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encodeMessage(c.message), c.wire);
  }
}

TEST(wsMessageWire, escapesHtmlControlsSeparatorsAndInvalidBytes) {
  std::string data = "<b>&\x1b[0m\r\n\t\b\f\x01 \xE2\x80\xA8\xE2\x80\xA9 \xC3\xA9 \xFF \xE2\x82";
  std::string want =
      "{\"type\":\"output\",\"data\":\"\\u003cb\\u003e\\u0026\\u001b[0m\\r\\n\\t\\b\\f\\u0001 \\u2028\\u2029 "
      "\xC3\xA9 \\ufffd \\ufffd\\ufffd\"}\n";
  EXPECT_EQ(encodeMessage({.Type = "output", .Data = data}), want);
}

wsMessage decoded(std::string_view text) {
  wsMessage m;
  auto st = decodeMessage(text, m);
  EXPECT_TRUE(st.ok()) << text << ": " << (st.ok() ? "" : st.err().message());
  return m;
}

TEST(wsMessageRead, matchesKeysIgnoringAsciiCase) {
  auto m = decoded(R"({"TYPE":"attach","SessionId":"abcdefgh","COLS":80,"rOwS":24,"unknown":{"a":[1,{"b":2}]}})");
  EXPECT_EQ(m.Type, "attach");
  EXPECT_EQ(m.SessionID, "abcdefgh");
  EXPECT_EQ(m.Cols, 80);
  EXPECT_EQ(m.Rows, 24);
}

TEST(wsMessageRead, lastKeyInDocumentOrderWins) {
  EXPECT_EQ(decoded(R"({"type":"a","type":"b"})").Type, "b");
  EXPECT_EQ(decoded(R"({"type":"a","TYPE":"b","type":"c"})").Type, "c");
  EXPECT_EQ(decoded(R"({"type":"a","TYPE":"b"})").Type, "b");
}

TEST(wsMessageRead, nullLeavesFieldsAndBareNullIsEmpty) {
  auto m = decoded("null");
  EXPECT_EQ(m.Type, "");
  wsMessage over{.Type = "probe", .Command = "ssh a@b", .Cols = 90};
  ASSERT_TRUE(decodeMessage(R"({"type":"connect","command":null,"cols":null,"password":"pw"})", over).ok());
  EXPECT_EQ(over.Type, "connect");
  EXPECT_EQ(over.Command, "ssh a@b");
  EXPECT_EQ(over.Cols, 90);
  EXPECT_EQ(over.Password, "pw");
  ASSERT_TRUE(decodeMessage("null", over).ok());
  EXPECT_EQ(over.Type, "connect");
}

TEST(wsMessageRead, invalidUtf8AndLoneSurrogatesBecomeReplacementCharacters) {
  EXPECT_EQ(decoded("{\"data\":\"a\xFF" "b\xE2\x82\"}").Data, "a\xEF\xBF\xBD" "b\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(decoded(R"({"data":"x\ud800y"})").Data, "x\xEF\xBF\xBDy");
  EXPECT_EQ(decoded(R"({"data":"\udc00\\ud800"})").Data, "\xEF\xBF\xBD\\ud800");
  EXPECT_EQ(decoded(R"({"data":"\ud83d\ude00"})").Data, "\xF0\x9F\x98\x80");
}

TEST(wsMessageRead, acceptsSignedIntegersAndTrailingWhiteSpace) {
  auto m = decoded(" {\"cols\":-9223372036854775808,\"rows\":9223372036854775807} \n");
  EXPECT_EQ(m.Cols, std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(m.Rows, std::numeric_limits<std::int64_t>::max());
}

TEST(wsMessageRead, refusesWhatIsNotAMessage) {
  const char* bad[] = {
      R"({"cols":"80"})",
      R"({"cols":80.0})",
      R"({"cols":1e2})",
      R"({"rows":9223372036854775808})",
      R"({"type":5})",
      R"({"data":true})",
      R"({"command":["ssh"]})",
      R"({"password":{}})",
      R"({"type":"a"} x)",
      R"({"type":"a"}{})",
      R"([])",
      R"("input")",
      R"(42)",
      R"({"type":)",
      "",
      "nul",
  };
  for (const char* text : bad) {
    wsMessage m{.Type = "kept"};
    auto st = decodeMessage(text, m);
    ASSERT_FALSE(st.ok()) << text;
    EXPECT_TRUE(st.err().is(errBadMessage())) << text;
    EXPECT_EQ(st.err().message(), "failed to unmarshal JSON");
    EXPECT_EQ(m.Type, "kept") << text;
  }
}

TEST(wsMessageWire, writesTheLoginMembersOfTheService) {
  wsMessage probeOk{.Type = "probe-ok"};
  probeOk.Methods = {"publickey", "keyboard-interactive"};
  probeOk.Banner = "Legal\n\x1b[1m";
  probeOk.NewHostKey = "ssh-ed25519:SHA256:abc=";
  EXPECT_EQ(encodeMessage(probeOk),
            "{\"type\":\"probe-ok\",\"methods\":[\"publickey\",\"keyboard-interactive\"],\"banner\":\"Legal\\n\\u001b[1m\","
            "\"newHostKey\":\"ssh-ed25519:SHA256:abc=\"}\n");
  wsMessage prompts{.Type = "prompts"};
  prompts.Name = "n";
  prompts.Prompts = {{"Code: ", false}, {"<Name>: ", true}};
  EXPECT_EQ(encodeMessage(prompts), "{\"type\":\"prompts\",\"name\":\"n\",\"prompts\":[{\"text\":\"Code: \",\"echo\":false},"
                                    "{\"text\":\"\\u003cName\\u003e: \",\"echo\":true}]}\n");
}

TEST(wsMessageRead, readsAnswersAndAKeyAsSecretsAndIgnoresWhatOnlyTheServiceWrites) {
  auto m = decoded(R"({"type":"answers","ANSWERS":["123456","","x"],"privateKey":"-----BEGIN","methods":["none"],)"
                   R"("prompts":[{"text":"a"}],"banner":"b"})");
  EXPECT_EQ(m.Type, "answers");
  EXPECT_TRUE(m.Methods.empty() && m.Prompts.empty() && m.Banner.empty());
  EXPECT_EQ(m.PrivateKey, "-----BEGIN");
  EXPECT_EQ(m.Answers, (std::vector<std::string>{"123456", "", "x"}));
  EXPECT_TRUE(carriesSecrets(m));
  wipeSecrets(m);
  EXPECT_FALSE(carriesSecrets(m));
  // Answers must be a list of strings.
  for (const char* text : {R"({"answers":"123456"})", R"({"answers":[1]})", R"({"answers":[["a"]]})",
                           R"({"answers":[{"a":"b"}]})", R"({"answers":[true]})", R"({"answers":[null]})"}) {
    wsMessage kept{.Type = "kept"};
    EXPECT_FALSE(decodeMessage(text, kept).ok()) << text;
    EXPECT_EQ(kept.Type, "kept") << text;
  }
}

TEST(wsMessageRead, refusesMessagesOverTheLimit) {
  std::string text = "{\"data\":\"" + std::string(maxWSMessageBytes - 11, 'a') + "\"}";
  ASSERT_EQ(text.size(), maxWSMessageBytes);
  EXPECT_TRUE(decodeMessage(text, *std::make_unique<wsMessage>()).ok());
  text.insert(9, "a");
  wsMessage m;
  auto st = decodeMessage(text, m);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.err().is(errMessageTooLarge()));
  EXPECT_EQ(st.err().message(), "read limited at 1048577 bytes");
}

}  // namespace
}  // namespace tesslin
