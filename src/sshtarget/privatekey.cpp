#include "sshtarget/detail/privatekey.h"

#include <openssl/asn1.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <array>
#include <memory>
#include <optional>

#include "base/crypto.h"
#include "base/freedmemory.h"

namespace tesslin {

namespace {

constexpr std::string_view openSSHBegin = "-----BEGIN OPENSSH PRIVATE KEY-----";
constexpr std::string_view openSSHEnd = "-----END OPENSSH PRIVATE KEY-----";
constexpr std::string_view openSSHMagic{"openssh-key-v1\0", 15};

constexpr std::array<std::string_view, 4> pemKinds = {"RSA PRIVATE KEY", "EC PRIVATE KEY", "PRIVATE KEY",
                                                      "ENCRYPTED PRIVATE KEY"};

const error& errUnreadableKey() {
  static const error e("cannot read the private key (an OpenSSH key, or a PEM RSA, EC or PKCS#8 key, is needed)");
  return e;
}

// A decoded secret that is wiped however the inspection ends.
struct wipedBytes {
  std::string bytes;
  ~wipedBytes() { wipeSecret(bytes); }
};

bool isBase64Char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
         c == '=';
}

// The base64 characters of `body` without white space; nothing when another character
// is in it.
std::optional<std::string> base64Characters(std::string_view body) {
  std::string out;
  out.reserve(body.size());
  for (char c : body) {
    if (c == ' ' || c == '\n' || c == '\r' || c == '\t') continue;
    if (!isBase64Char(c)) {
      wipeSecret(out);
      return std::nullopt;
    }
    out.push_back(c);
  }
  return out;
}

// Reads the SSH wire string at `at` in `bytes` (a 32-bit length and the bytes).
std::optional<std::string_view> wireString(std::string_view bytes, std::size_t& at) {
  if (at > bytes.size() || bytes.size() - at < 4) return std::nullopt;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data() + at);
  const std::size_t length = (std::size_t{p[0]} << 24) | (std::size_t{p[1]} << 16) | (std::size_t{p[2]} << 8) | p[3];
  at += 4;
  if (bytes.size() - at < length) return std::nullopt;
  std::string_view out = bytes.substr(at, length);
  at += length;
  return out;
}

std::uint32_t wireNumber(std::string_view four) {
  const auto* p = reinterpret_cast<const unsigned char*>(four.data());
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

result<privateKeyShape> inspectOpenSSH(std::string_view body) {
  auto characters = base64Characters(body);
  if (!characters) return errUnreadableKey();
  // The header lies in the first bytes; only they are decoded (and wiped after).
  std::string& chars = *characters;
  if (chars.size() > 344) chars.resize(344);
  chars.resize(chars.size() / 4 * 4);
  while (!chars.empty() && chars.back() == '=') chars.pop_back();
  chars.resize(chars.size() / 4 * 4);
  wipedBytes decoded{base64Decode(chars, base64Alphabet::standard, base64Padding::required).value_or("")};
  wipeSecret(chars);
  std::string_view bytes = decoded.bytes;
  if (!bytes.starts_with(openSSHMagic)) return errUnreadableKey();
  std::size_t at = openSSHMagic.size();
  auto cipher = wireString(bytes, at);
  auto kdf = cipher ? wireString(bytes, at) : std::nullopt;
  auto kdfOptions = kdf ? wireString(bytes, at) : std::nullopt;
  if (!kdfOptions) return errUnreadableKey();
  if (*cipher == "none") return privateKeyShape{false};
  if (*kdf != "bcrypt") return error("the private key's encryption is not supported (" + std::string(*kdf) + ")");
  std::size_t optionAt = 0;
  auto salt = wireString(*kdfOptions, optionAt);
  if (!salt || kdfOptions->size() - optionAt < 4) return errUnreadableKey();
  const std::uint32_t rounds = wireNumber(kdfOptions->substr(optionAt, 4));
  if (rounds > maxBcryptRounds) {
    return error("the private key asks for " + std::to_string(rounds) + " key derivation rounds, more than the " +
                 std::to_string(maxBcryptRounds) + " accepted");
  }
  return privateKeyShape{true};
}

template <class T, void (*Free)(T*)>
struct openSSLFree {
  void operator()(T* p) const { Free(p); }
};
using x509SigHandle = std::unique_ptr<X509_SIG, openSSLFree<X509_SIG, X509_SIG_free>>;
using pbe2Handle = std::unique_ptr<PBE2PARAM, openSSLFree<PBE2PARAM, PBE2PARAM_free>>;
using pbkdf2Handle = std::unique_ptr<PBKDF2PARAM, openSSLFree<PBKDF2PARAM, PBKDF2PARAM_free>>;
using pbeHandle = std::unique_ptr<PBEPARAM, openSSLFree<PBEPARAM, PBEPARAM_free>>;

// The iteration count of an encrypted PKCS#8 key, or the refusal.
result<privateKeyShape> inspectEncryptedPkcs8(std::string_view body) {
  auto characters = base64Characters(body);
  if (!characters) return errUnreadableKey();
  wipedBytes der{base64Decode(*characters, base64Alphabet::standard, base64Padding::required).value_or("")};
  wipeSecret(*characters);
  const auto* p = reinterpret_cast<const unsigned char*>(der.bytes.data());
  x509SigHandle sig(d2i_X509_SIG(nullptr, &p, static_cast<long>(der.bytes.size())));
  if (!sig) return errUnreadableKey();
  const X509_ALGOR* algorithm = nullptr;
  const ASN1_OCTET_STRING* digest = nullptr;
  X509_SIG_get0(sig.get(), &algorithm, &digest);
  const ASN1_OBJECT* scheme = nullptr;
  int parameterType = 0;
  const void* parameter = nullptr;
  X509_ALGOR_get0(&scheme, &parameterType, &parameter, algorithm);
  if (parameterType != V_ASN1_SEQUENCE || parameter == nullptr) return errUnreadableKey();
  const auto* sequence = static_cast<const ASN1_STRING*>(parameter);
  ASN1_TYPE wrapped{};
  wrapped.type = V_ASN1_SEQUENCE;
  wrapped.value.sequence = const_cast<ASN1_STRING*>(sequence);
  long iterations = -1;
  if (OBJ_obj2nid(scheme) == NID_pbes2) {
    pbe2Handle pbes2(static_cast<PBE2PARAM*>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBE2PARAM), &wrapped)));
    if (!pbes2 || pbes2->keyfunc == nullptr) return errUnreadableKey();
    if (OBJ_obj2nid(pbes2->keyfunc->algorithm) != NID_id_pbkdf2) {
      return error("the private key's encryption is not supported (only PBKDF2 for PKCS#8 keys)");
    }
    const ASN1_TYPE* kdfParameter = pbes2->keyfunc->parameter;
    if (kdfParameter == nullptr || kdfParameter->type != V_ASN1_SEQUENCE) return errUnreadableKey();
    pbkdf2Handle kdf(static_cast<PBKDF2PARAM*>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBKDF2PARAM), kdfParameter)));
    if (!kdf || kdf->iter == nullptr) return errUnreadableKey();
    iterations = ASN1_INTEGER_get(kdf->iter);
  } else {
    pbeHandle pbe(static_cast<PBEPARAM*>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBEPARAM), &wrapped)));
    if (!pbe || pbe->iter == nullptr) return errUnreadableKey();
    iterations = ASN1_INTEGER_get(pbe->iter);
  }
  if (iterations < 0 || static_cast<std::uint64_t>(iterations) > maxPbkdf2Iterations) {
    return error("the private key asks for more key derivation work than the " + std::to_string(maxPbkdf2Iterations) +
                 " iterations accepted");
  }
  return privateKeyShape{true};
}

}  // namespace

result<privateKeyShape> inspectPrivateKey(std::string_view text) {
  if (text.size() > maxPrivateKeyBytes) return error("the private key is larger than 16 KiB");
  const std::size_t begin = text.find("-----BEGIN ");
  if (begin == std::string_view::npos) return errUnreadableKey();
  text.remove_prefix(begin);
  if (text.starts_with(openSSHBegin)) {
    const std::size_t end = text.find(openSSHEnd);
    if (end == std::string_view::npos) return errUnreadableKey();
    return inspectOpenSSH(text.substr(openSSHBegin.size(), end - openSSHBegin.size()));
  }
  for (std::string_view kind : pemKinds) {
    const std::string beginLine = "-----BEGIN " + std::string(kind) + "-----";
    if (!text.starts_with(beginLine)) continue;
    const std::string endLine = "-----END " + std::string(kind) + "-----";
    const std::size_t end = text.find(endLine);
    if (end == std::string_view::npos) return errUnreadableKey();
    std::string_view body = text.substr(beginLine.size(), end - beginLine.size());
    if (kind == "ENCRYPTED PRIVATE KEY") return inspectEncryptedPkcs8(body);
    // The legacy PEM encryption derives its key with one round of MD5: cheap.
    return privateKeyShape{body.find("Proc-Type: 4,ENCRYPTED") != std::string_view::npos};
  }
  return errUnreadableKey();
}

sshKeyHandle importPrivateKey(const std::string& text, const std::string& passphrase) {
  const std::size_t begin = text.find("-----BEGIN ");
  if (begin == std::string::npos) return nullptr;
  // libssh frees its copies of the key text and of the decrypted key without wiping them.
  freedMemoryWiping wiping;
  ssh_key key = nullptr;
  // libssh reads the text from the first "-----BEGIN".
  const int rc = ssh_pki_import_privkey_base64(text.c_str() + begin, passphrase.empty() ? nullptr : passphrase.c_str(),
                                               nullptr, nullptr, &key);
  if (rc != SSH_OK) {
    if (key != nullptr) ssh_key_free(key);
    return nullptr;
  }
  return sshKeyHandle(key);
}

}  // namespace tesslin
