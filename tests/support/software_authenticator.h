#pragma once
// A passkey in software, for tests of passkey logins without a browser: a P-256 key, its
// COSE form as a registration gives it, and WebAuthn assertions as a browser returns them.
#include <memory>
#include <string>
#include <string_view>

#include "sshtarget/skkey.h"

namespace tesslin::testing {

class softwareAuthenticator {
 public:
  softwareAuthenticator();
  ~softwareAuthenticator();
  softwareAuthenticator(const softwareAuthenticator&) = delete;
  softwareAuthenticator& operator=(const softwareAuthenticator&) = delete;

  // The credential public key as a COSE EC2 key.
  std::string cose() const;

  // An assertion over `challenge` for `rpId`, as navigator.credentials.get() gives it,
  // with the flags user present and user verified unless told otherwise.
  webauthnAssertion assertion(std::string_view rpId, std::string_view challenge, unsigned char flags = 0x05) const;

 private:
  struct key;
  std::unique_ptr<key> key_;
};

}  // namespace tesslin::testing
