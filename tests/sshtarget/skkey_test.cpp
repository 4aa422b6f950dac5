#include "sshtarget/skkey.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "support/childprocess.h"

namespace tesslin {
namespace {

std::string fromHex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

struct vector {
  std::string name, rpId, cose, keyBlob, signedData;
  webauthnAssertion assertion;
  std::string signatureBlob;
};

// Computed by a script with python3-cryptography, independently of the code under test.
const std::vector<vector>& vectors() {
  static const std::vector<vector> cases = [] {
    std::string out;
    const int exit = testing::runProgram("/usr/bin/python3", {TESSLIN_SOURCE_DIR "/tests/sshtarget/webauthn_vectors.py"},
                                         {"PATH=/usr/bin:/bin", "LC_ALL=C.UTF-8"}, &out);
    std::vector<vector> parsed;
    if (exit != 0) return parsed;
    const auto document = boost::json::parse(out);
    for (const auto& item : document.at("cases").as_array()) {
      auto text = [&](const char* key) { return std::string(item.at(key).as_string()); };
      parsed.push_back({text("name"), text("rpId"), fromHex(text("cose")), fromHex(text("keyBlob")),
                        fromHex(text("signedData")),
                        {fromHex(text("authenticatorData")), fromHex(text("clientDataJSON")), fromHex(text("signature"))},
                        fromHex(text("signatureBlob"))});
    }
    return parsed;
  }();
  return cases;
}

TEST(skKey, coseKeysBecomeTheKeysAndSignaturesComputedIndependently) {
  ASSERT_GE(vectors().size(), 5u) << "the vector script did not run (python3-cryptography missing?)";
  for (const auto& c : vectors()) {
    SCOPED_TRACE(c.name);
    auto blob = skKeyBlobFromCose(c.cose, c.rpId);
    ASSERT_TRUE(blob) << blob.err().message();
    EXPECT_EQ(hexEncode(*blob), hexEncode(c.keyBlob));
    auto signature = webauthnSignatureBlob(c.keyBlob, c.signedData, c.assertion);
    ASSERT_TRUE(signature) << signature.err().message();
    EXPECT_EQ(hexEncode(*signature), hexEncode(c.signatureBlob));

    const std::string line = authorizedKeyLine(*blob, "laptop");
    EXPECT_EQ(line, "sk-ecdsa-sha2-nistp256@openssh.com " + base64Encode(c.keyBlob) + " laptop");
    auto back = skKeyBlobFromText(line);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, c.keyBlob);
    EXPECT_EQ(*skKeyApplication(*back), c.rpId);
  }
}

TEST(skKey, refusesCoseKeysThatAreNotES256OnP256) {
  ASSERT_FALSE(vectors().empty());
  const std::string good = vectors().front().cose;
  // The vector's map holds, in this order: -3 (y), -2 (x), -1 (crv), 3 (alg), 1 (kty).
  std::string otherCurve = good;
  otherCurve[otherCurve.size() - 5] = 0x02;  // crv P-384
  std::string otherAlgorithm = good;
  otherAlgorithm[otherAlgorithm.size() - 3] = 0x27;  // alg -8 (EdDSA)
  std::string okp = good;
  okp.back() = 0x01;  // kty OKP
  std::string offCurve = good;
  offCurve[5] ^= 0x01;  // one bit of y
  const std::pair<const char*, std::string> cases[] = {
      {"empty", ""},
      {"cut short", good.substr(0, good.size() - 10)},
      {"not a map", "\x82\x01\x02"},
      {"other curve", otherCurve},
      {"other algorithm", otherAlgorithm},
      {"okp key", okp},
      {"point off the curve", offCurve},
      {"too long", good + std::string(2000, '\0')},
      {"huge map", std::string("\xbb\xff\xff\xff\xff\xff\xff\xff\xff", 9)},
      {"deep nesting", std::string("\xa1\x04") + std::string(64, '\x81') + "\x01"},
  };
  for (const auto& [name, cose] : cases) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(skKeyBlobFromCose(cose, "panel.example"));
  }
  EXPECT_FALSE(skKeyBlobFromCose(good, "")) << "a key needs its application";
}

TEST(webauthnSignature, refusesAnswersThatAreNotForThisLoginOrThisKey) {
  ASSERT_GE(vectors().size(), 2u);
  const vector& c = vectors().front();
  const vector& other = vectors()[1];
  using change = std::function<void(std::string& signedData, webauthnAssertion&)>;
  const std::pair<const char*, change> cases[] = {
      {"another login's challenge", [](std::string& d, webauthnAssertion&) { d.back() ^= 1; }},
      {"another RP id", [&](std::string&, webauthnAssertion& a) { a.authenticatorData.replace(0, 32, sha256("evil.example")); }},
      {"no user presence", [](std::string&, webauthnAssertion& a) { a.authenticatorData[32] &= ~0x01; }},
      {"attested data in an assertion", [](std::string&, webauthnAssertion& a) { a.authenticatorData[32] |= 0x40; }},
      {"short authenticator data", [](std::string&, webauthnAssertion& a) { a.authenticatorData.resize(36); }},
      {"trailing bytes without extensions", [](std::string&, webauthnAssertion& a) { a.authenticatorData += "x"; }},
      {"oversized authenticator data",
       [](std::string&, webauthnAssertion& a) {
         a.authenticatorData[32] |= static_cast<char>(0x80);
         a.authenticatorData += std::string(2000, 'x');
       }},
      {"a registration's client data",
       [](std::string&, webauthnAssertion& a) { a.clientDataJSON.replace(a.clientDataJSON.find("get"), 3, "new"); }},
      {"oversized client data", [](std::string&, webauthnAssertion& a) { a.clientDataJSON += std::string(5000, ' '); }},
      {"client data that is not JSON", [](std::string&, webauthnAssertion& a) { a.clientDataJSON.pop_back(); }},
      {"junk signature", [](std::string&, webauthnAssertion& a) { a.signature = "junk"; }},
      {"oversized signature", [](std::string&, webauthnAssertion& a) { a.signature += std::string(100, '\0'); }},
      {"trailing byte after the DER", [](std::string&, webauthnAssertion& a) { a.signature += '\0'; }},
      {"another key's signature", [&](std::string&, webauthnAssertion& a) { a.signature = other.assertion.signature; }},
      {"a signature over other data", [](std::string&, webauthnAssertion& a) { a.clientDataJSON.insert(a.clientDataJSON.size() - 1, " "); }},
  };
  for (const auto& [name, mutate] : cases) {
    SCOPED_TRACE(name);
    std::string signedData = c.signedData;
    webauthnAssertion assertion = c.assertion;
    mutate(signedData, assertion);
    EXPECT_FALSE(webauthnSignatureBlob(c.keyBlob, signedData, assertion));
  }
  EXPECT_FALSE(webauthnSignatureBlob("not a key", c.signedData, c.assertion));
}

}  // namespace
}  // namespace tesslin
