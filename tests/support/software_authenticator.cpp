#include "support/software_authenticator.h"

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <stdexcept>

#include "base/crypto.h"

namespace tesslin::testing {

struct softwareAuthenticator::key {
  EVP_PKEY* pkey = nullptr;
  ~key() { EVP_PKEY_free(pkey); }
};

softwareAuthenticator::softwareAuthenticator() : key_(std::make_unique<key>()) {
  key_->pkey = EVP_EC_gen("P-256");
  if (key_->pkey == nullptr) throw std::runtime_error("cannot make a P-256 key");
}

softwareAuthenticator::~softwareAuthenticator() = default;

std::string softwareAuthenticator::cose() const {
  unsigned char point[65];
  size_t length = 0;
  if (EVP_PKEY_get_octet_string_param(key_->pkey, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point, sizeof point, &length) != 1 ||
      length != sizeof point) {
    throw std::runtime_error("cannot read the public key");
  }
  const std::string x(reinterpret_cast<const char*>(point) + 1, 32);
  const std::string y(reinterpret_cast<const char*>(point) + 33, 32);
  // {1: 2, 3: -7, -1: 1, -2: x, -3: y}
  return std::string("\xa5\x01\x02\x03\x26\x20\x01\x21\x58\x20", 10) + x + std::string("\x22\x58\x20", 3) + y;
}

webauthnAssertion softwareAuthenticator::assertion(std::string_view rpId, std::string_view challenge,
                                                   unsigned char flags) const {
  webauthnAssertion out;
  out.authenticatorData = sha256(rpId);
  out.authenticatorData.push_back(static_cast<char>(flags));
  out.authenticatorData.append(std::string("\0\0\0\x2a", 4));
  out.clientDataJSON = "{\"type\":\"webauthn.get\",\"challenge\":\"" + base64UrlEncode(challenge) +
                       "\",\"origin\":\"http://" + std::string(rpId) + ":8080\",\"crossOrigin\":false}";
  const std::string message = out.authenticatorData + sha256(out.clientDataJSON);
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  size_t length = 0;
  if (context == nullptr || EVP_DigestSignInit(context, nullptr, EVP_sha256(), nullptr, key_->pkey) != 1 ||
      EVP_DigestSign(context, nullptr, &length, reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1) {
    EVP_MD_CTX_free(context);
    throw std::runtime_error("cannot sign");
  }
  out.signature.resize(length);
  EVP_DigestSign(context, reinterpret_cast<unsigned char*>(out.signature.data()), &length,
                 reinterpret_cast<const unsigned char*>(message.data()), message.size());
  out.signature.resize(length);
  EVP_MD_CTX_free(context);
  return out;
}

}  // namespace tesslin::testing
