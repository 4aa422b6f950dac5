#pragma once
// Passkey logins: the passkeys a login may offer, and how the login asks the page to sign.
#include <boost/asio/awaitable.hpp>

#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "sshtarget/skkey.h"

namespace tesslin {

// A passkey of the panel user, as the login offers it.
struct passkeyIdentity {
  std::string name;
  // base64url, as the browser gave it at registration.
  std::string credentialID;
  std::string rpID;
  // The sk-ecdsa key's wire blob.
  std::string keyBlob;
};

// What the page is asked to sign with one passkey: the SSH login's data to sign, which the
// page gives navigator.credentials.get() as the challenge.
struct passkeySignRequest {
  passkeyIdentity passkey;
  std::string signedData;
};

// How the page answered.
struct passkeySignAnswer {
  enum class kind {
    signed_,   // an assertion came back
    declined,  // the person or the browser declined this passkey; others may still be tried
    skipped,   // the person wants the password instead: no more passkeys
  };
  kind outcome = kind::skipped;
  webauthnAssertion assertion;
  // Why, for a declined or skipped request.
  std::string reason;
};

// Asks the page and waits for its answer, at most passkeySignTimeLimit; an error when the
// page is gone. Called on the login's strand, one request at a time.
using passkeySigner = std::function<boost::asio::awaitable<result<passkeySignAnswer>>(passkeySignRequest)>;

inline constexpr auto passkeySignTimeLimit = std::chrono::seconds(60);

// The passkeys a login offers first, when the server accepts public keys.
struct passkeyLogin {
  std::vector<passkeyIdentity> identities;
  passkeySigner sign;
};

// The sentinel inside the error of a login that had only passkeys to offer and none of
// them let the person in (none accepted, declined, refused, or skipped).
const error& errPasskeysDidNotLogIn();

}  // namespace tesslin
