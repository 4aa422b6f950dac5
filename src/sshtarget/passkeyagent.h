#pragma once
// Passkey logins: the passkeys a login may offer, and how the login asks the page to sign.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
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
    declined,  // an answer that cannot be used (for another credential, undecodable fields)
    skipped,   // the person wants the password instead, or the browser could not sign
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

// Logins that offer passkeys at the same time, in the whole process: while libssh waits
// for the page's signature, each holds a thread of its own. A login beyond them goes on
// without its passkeys and says so.
inline constexpr std::size_t maxPasskeyLogins = 64;

}  // namespace tesslin
