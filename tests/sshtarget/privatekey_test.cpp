#include "sshtarget/detail/privatekey.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "base/crypto.h"

namespace tesslin {
namespace {

std::string wireString(std::string_view s) {
  const auto n = static_cast<std::uint32_t>(s.size());
  std::string out{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                  static_cast<char>(n)};
  return out.append(s);
}

std::string wireNumber(std::uint32_t n) {
  return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
}

// The head of an OpenSSH key file (what is looked at before decrypting), wrapped as
// ssh-keygen writes it, 70 characters a line.
std::string openSSHKey(std::string_view cipher, std::string_view kdf, std::uint32_t rounds) {
  std::string options = kdf == "none" ? "" : wireString(std::string(16, 's')) + wireNumber(rounds);
  std::string blob = std::string("openssh-key-v1\0", 15) + wireString(cipher) + wireString(kdf) +
                     wireString(options) + wireNumber(1) + wireString(std::string(51, 'p')) +
                     wireString(std::string(160, 'k'));
  std::string text = base64Encode(blob);
  std::string wrapped;
  for (std::size_t at = 0; at < text.size(); at += 70) wrapped += text.substr(at, 70) + "\n";
  return "-----BEGIN OPENSSH PRIVATE KEY-----\n" + wrapped + "-----END OPENSSH PRIVATE KEY-----\n";
}

TEST(privateKey, shapesAndRefusalsAreReadBeforeAnyDecryption) {
  struct testCase {
    std::string name;
    std::string text;
    bool encrypted;
    std::string refusal;  // empty: accepted
  };
  const std::string pemBody = "MIIBOgIBAAJBAK\n";
  const testCase cases[] = {
      {"plain OpenSSH", openSSHKey("none", "none", 0), false, ""},
      {"encrypted OpenSSH", openSSHKey("aes256-ctr", "bcrypt", 16), true, ""},
      {"pasted with blanks and CR LF around it", "  \r\n" + openSSHKey("aes256-ctr", "bcrypt", 256), true, ""},
      {"too many rounds", openSSHKey("aes256-ctr", "bcrypt", 1u << 30), true,
       "the private key asks for 1073741824 key derivation rounds, more than the 256 accepted"},
      {"another KDF", openSSHKey("aes256-ctr", "scrypt", 16), true,
       "the private key's encryption is not supported (scrypt)"},
      {"plain PEM RSA", "-----BEGIN RSA PRIVATE KEY-----\n" + pemBody + "-----END RSA PRIVATE KEY-----\n", false, ""},
      {"encrypted PEM EC",
       "-----BEGIN EC PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: AES-128-CBC,00\n\n" + pemBody +
           "-----END EC PRIVATE KEY-----\n",
       true, ""},
      {"PKCS#8", "-----BEGIN PRIVATE KEY-----\n" + pemBody + "-----END PRIVATE KEY-----\n", false, ""},
      {"a public key", "-----BEGIN PUBLIC KEY-----\n" + pemBody + "-----END PUBLIC KEY-----\n", false,
       "cannot read the private key (an OpenSSH key, or a PEM RSA, EC or PKCS#8 key, is needed)"},
      {"no end line", "-----BEGIN OPENSSH PRIVATE KEY-----\nAAAA\n", false,
       "cannot read the private key (an OpenSSH key, or a PEM RSA, EC or PKCS#8 key, is needed)"},
      {"not base64", "-----BEGIN OPENSSH PRIVATE KEY-----\n$$$$\n-----END OPENSSH PRIVATE KEY-----\n", false,
       "cannot read the private key (an OpenSSH key, or a PEM RSA, EC or PKCS#8 key, is needed)"},
      {"a password", "correct horse battery staple", false,
       "cannot read the private key (an OpenSSH key, or a PEM RSA, EC or PKCS#8 key, is needed)"},
      {"over 16 KiB", openSSHKey("none", "none", 0) + std::string(16 * 1024, '\n'), false,
       "the private key is larger than 16 KiB"},
  };
  for (const auto& c : cases) {
    auto shape = inspectPrivateKey(c.text);
    if (!c.refusal.empty()) {
      ASSERT_FALSE(shape.ok()) << c.name;
      EXPECT_EQ(shape.err().message(), c.refusal) << c.name;
      continue;
    }
    ASSERT_TRUE(shape.ok()) << c.name << ": " << shape.err().message();
    EXPECT_EQ(shape->encrypted, c.encrypted) << c.name;
  }
}

TEST(privateKey, anEncryptedPkcs8KeyIsWeighedByItsIterations) {
  // A throwaway P-256 key whose PBKDF2 asks for 20,000,000 iterations (openssl pkcs8
  // -topk8 -v2 aes-128-cbc -iter 20000000, passphrase "x"): refused before any derivation.
  const std::string heavy =
      "-----BEGIN ENCRYPTED PRIVATE KEY-----\n"
      "MIHuMFkGCSqGSIb3DQEFDTBMMCsGCSqGSIb3DQEFDDAeBAjmBVRfXkIKrQIEATEt\n"
      "ADAMBggqhkiG9w0CCQUAMB0GCWCGSAFlAwQBAgQQuQiY7g5FpkipKhfHqqRraQSB\n"
      "kEWZhsfahMz5nacUD8AZH6qIw/R1qd0sQxWYxBic72s7Unlk/8iaR1KE3TRmJLS0\n"
      "2+qHEowLk58L07ERjZX5AMer5yUEkRPBdX1ZJZEeQod3R/7ddsWJ+XH1aXfI15Jy\n"
      "ThO5s3/uml1MfcjZucTaGlj8n91o9R+rKdSv0wGg4BqDbVB7aYiyAWfuRIMMrqKc\n"
      "/Q==\n"
      "-----END ENCRYPTED PRIVATE KEY-----\n";
  auto shape = inspectPrivateKey(heavy);
  ASSERT_FALSE(shape.ok());
  EXPECT_EQ(shape.err().message(),
            "the private key asks for more key derivation work than the 10000000 iterations accepted");
}

}  // namespace
}  // namespace tesslin
