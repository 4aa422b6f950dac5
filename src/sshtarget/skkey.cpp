/*
 * Translates between the browser's passkey formats and SSH's wire format. A registration goes
 * through the CBOR reader into a coseKey, has its point checked by OpenSSL and comes out as a key
 * blob; skKeyApplication() is the gate through which such a blob is read back. A login runs the
 * other way: webauthnSignatureBlob() checks every part of the assertion against that blob first
 * and only then writes the signature. Nothing is kept between calls, and the readers hold views
 * into the caller's bytes.
 */
#include "sshtarget/skkey.h"

#include <boost/json.hpp>
#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <memory>
#include <optional>

#include "base/crypto.h"

namespace tesslin {
namespace {

constexpr std::string_view curveName = "nistp256";
// The size of x, y, r and s alike. An uncompressed point is therefore 1 + 2 * 32 = 65 bytes.
constexpr std::size_t coordinateBytes = 32;
// Bits of the flags byte, which sits at offset 32 of the authenticator data, right after the hash.
constexpr unsigned char flagUserPresent = 0x01;
constexpr unsigned char flagAttestedData = 0x40;
constexpr unsigned char flagExtensions = 0x80;
constexpr std::size_t authenticatorDataHead = 37;  // RP id hash, flags, counter
constexpr std::size_t maxOriginBytes = 512;

// ---- SSH wire encoding -----------------------------------------------------------------

void putU32(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>(v >> 24));
  out.push_back(static_cast<char>(v >> 16));
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}

void putString(std::string& out, std::string_view bytes) {
  putU32(out, static_cast<std::uint32_t>(bytes.size()));
  out.append(bytes);
}

// A positive integer as an SSH mpint: big-endian, no leading zero bytes but one before a
// set high bit.
void putMpint(std::string& out, std::string_view magnitude) {
  while (!magnitude.empty() && magnitude.front() == '\0') magnitude.remove_prefix(1);
  // The extra zero byte keeps a number with its top bit set from reading as negative: 00 00 7f is
  // written as 7f, 00 80 stays 00 80, and a 32-byte value from 0x80 up takes 33 bytes. Zero
  // becomes an empty string.
  std::string value;
  if (!magnitude.empty() && (static_cast<unsigned char>(magnitude.front()) & 0x80) != 0) value.push_back('\0');
  value.append(magnitude);
  putString(out, value);
}

struct wireReader {
  std::string_view rest;
  // Returns a view into the input. A failed read does not move `rest`, so later reads fail as
  // well; callers can read several fields in a row and test them together at the end.
  std::optional<std::string_view> string() {
    if (rest.size() < 4) return std::nullopt;
    const auto* p = reinterpret_cast<const unsigned char*>(rest.data());
    const std::uint32_t n = (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
    // Subtracting on the left, after the size test above, cannot underflow, while adding 4 to `n`
    // could wrap where size_t has 32 bits.
    if (rest.size() - 4 < n) return std::nullopt;
    std::string_view out = rest.substr(4, n);
    rest.remove_prefix(4 + n);
    return out;
  }
};

// ---- CBOR, as much as a COSE key needs ---------------------------------------------------

struct cborReader {
  std::string_view rest;
  bool failed = false;

  // Reads an item's first byte, major type in the top three bits, and its argument. What the
  // argument means depends on the type: a value, a byte length or a count. 0x26 gives type 1 with
  // 6; 58 20 gives type 2 with 32, a byte string whose content is still unread.
  std::optional<std::pair<int, std::uint64_t>> head() {
    if (rest.empty()) return std::nullopt;
    const auto first = static_cast<unsigned char>(rest.front());
    rest.remove_prefix(1);
    const int major = first >> 5;
    const unsigned info = first & 0x1f;
    std::uint64_t value = info;
    if (info >= 24 && info <= 27) {
      // 24 to 27 stand for 1, 2, 4 or 8 argument bytes that follow, big-endian.
      const std::size_t length = std::size_t{1} << (info - 24);
      if (rest.size() < length) return std::nullopt;
      value = 0;
      for (std::size_t i = 0; i < length; ++i) value = (value << 8) | static_cast<unsigned char>(rest[i]);
      rest.remove_prefix(length);
    } else if (info > 27) {
      return std::nullopt;  // indefinite lengths and reserved values: not in a COSE key
    }
    return std::pair{major, value};
  }

  // An integer (major types 0 and 1) within int64.
  std::optional<std::int64_t> integer(int major, std::uint64_t value) {
    if (value > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    if (major == 0) return static_cast<std::int64_t>(value);
    // CBOR stores a negative number n as -1 - n, so an argument of 6 is -7. The largest argument
    // let through gives exactly INT64_MIN, so this cannot overflow.
    if (major == 1) return -1 - static_cast<std::int64_t>(value);
    return std::nullopt;
  }

  // Skips the item whose head was read, within `depth` levels.
  bool skip(int major, std::uint64_t value, int depth) {
    // Bounds the recursion, since nested lists and tags could otherwise exhaust the stack.
    // readCoseKey() starts at 1, so eight levels are allowed.
    if (depth > 8) return false;
    switch (major) {
      case 0:
      case 1:
      // Nothing is left to skip: head() has already taken the whole item, the bytes of a
      // floating-point number included.
      case 7:
        return true;
      case 2:
      case 3:
        if (rest.size() < value) return false;
        rest.remove_prefix(static_cast<std::size_t>(value));
        return true;
      case 4:
      case 5: {
        const std::uint64_t items = major == 5 ? value * 2 : value;
        if (items > rest.size()) return false;
        for (std::uint64_t i = 0; i < items; ++i) {
          auto inner = head();
          if (!inner || !skip(inner->first, inner->second, depth + 1)) return false;
        }
        return true;
      }
      // A tag is followed by the one item it labels, which counts as a level of its own.
      case 6: {
        auto inner = head();
        return inner && skip(inner->first, inner->second, depth + 1);
      }
      default:
        return false;
    }
  }
};

struct coseKey {
  std::optional<std::int64_t> kty, alg, crv;
  std::optional<std::string> x, y;
};

// Collects the five parameters of interest and steps over the others. A missing one stays empty
// for the caller to judge, a repeated one takes the last value, and bytes behind the map are not
// looked at.
result<coseKey> readCoseKey(std::string_view bytes) {
  cborReader reader{bytes};
  auto map = reader.head();
  if (!map || map->first != 5) return error("the public key is not a COSE key");
  if (map->second > 32) return error("the public key is not a COSE key");
  coseKey key;
  for (std::uint64_t i = 0; i < map->second; ++i) {
    auto keyHead = reader.head();
    if (!keyHead) return error("the COSE key is cut short");
    auto label = reader.integer(keyHead->first, keyHead->second);
    // A label that is no integer, such as a text string, still has its content ahead; that has to
    // go before the value's head can be read.
    if (!label) {
      if (!reader.skip(keyHead->first, keyHead->second, 1)) return error("the COSE key is cut short");
    }
    auto valueHead = reader.head();
    if (!valueHead) return error("the COSE key is cut short");
    auto number = reader.integer(valueHead->first, valueHead->second);
    // Labels 1, 3 and -1 are the key type, the algorithm and the curve, and must be integers here.
    if (label && (*label == 1 || *label == 3 || *label == -1)) {
      if (!number) return error("the COSE key has a malformed parameter");
      (*label == 1 ? key.kty : *label == 3 ? key.alg : key.crv) = *number;
    } else if (label && (*label == -2 || *label == -3)) {
      // Exactly 32 bytes, leading zeros included, because the point is put together by plain
      // concatenation and a shorter coordinate would shift the rest.
      if (valueHead->first != 2 || valueHead->second != coordinateBytes || reader.rest.size() < coordinateBytes) {
        return error("the COSE key has a malformed coordinate");
      }
      (*label == -2 ? key.x : key.y) = std::string(reader.rest.substr(0, coordinateBytes));
      reader.rest.remove_prefix(coordinateBytes);
    } else if (!reader.skip(valueHead->first, valueHead->second, 1)) {
      return error("the COSE key is cut short");
    }
  }
  return key;
}

// ---- OpenSSL ------------------------------------------------------------------------------

struct pkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using pkeyHandle = std::unique_ptr<EVP_PKEY, pkeyFree>;

// A P-256 public key from an uncompressed point; nothing when the point is not on the curve.
pkeyHandle p256Key(std::string_view point) {
  std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> builder(OSSL_PARAM_BLD_new(), OSSL_PARAM_BLD_free);
  // OpenSSL's name for the curve that SSH calls nistp256.
  if (!builder ||
      OSSL_PARAM_BLD_push_utf8_string(builder.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(builder.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) != 1) {
    return nullptr;
  }
  std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)> params(OSSL_PARAM_BLD_to_param(builder.get()),
                                                                 OSSL_PARAM_free);
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> context(
      EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr), EVP_PKEY_CTX_free);
  if (!params || !context || EVP_PKEY_fromdata_init(context.get()) != 1) return nullptr;
  EVP_PKEY* raw = nullptr;
  if (EVP_PKEY_fromdata(context.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) return nullptr;
  // Owned before the check below, so that a refused key is freed too.
  pkeyHandle key(raw);
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr),
                                                                     EVP_PKEY_CTX_free);
  // Tests that the point is a valid public key of the curve; its size alone says nothing about
  // that.
  if (!check || EVP_PKEY_public_check(check.get()) != 1) return nullptr;
  return key;
}

// Takes the message unhashed, as OpenSSL applies SHA-256 itself. Just a result of 1 counts as
// verified: 0 is a mismatch and negative values are errors, and both come out as false.
bool verifyES256(std::string_view point, std::string_view message, std::string_view der) {
  pkeyHandle key = p256Key(point);
  if (!key) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!context || EVP_DigestVerifyInit(context.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1) return false;
  return EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(der.data()), der.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

struct signatureParts {
  std::string r;
  std::string s;
};

// r and s of a DER ECDSA signature, each as 32 big-endian bytes; the DER must be canonical.
std::optional<signatureParts> derSignatureParts(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size())),
                                                            ECDSA_SIG_free);
  // The parser moves `p` past what it read, so stopping short of the end reveals trailing bytes.
  if (!sig || p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) return std::nullopt;
  // Only the canonical encoding: re-encoding gives the same bytes.
  unsigned char* again = nullptr;
  const int length = i2d_ECDSA_SIG(sig.get(), &again);
  if (length <= 0) return std::nullopt;
  // OpenSSL allocated this buffer, so it goes back through OPENSSL_free on each way out.
  std::unique_ptr<unsigned char, void (*)(unsigned char*)> owner(again, [](unsigned char* b) { OPENSSL_free(b); });
  if (std::string_view(reinterpret_cast<const char*>(again), static_cast<std::size_t>(length)) != der) {
    return std::nullopt;
  }
  signatureParts parts;
  for (auto [number, out] : {std::pair{ECDSA_SIG_get0_r(sig.get()), &parts.r}, {ECDSA_SIG_get0_s(sig.get()), &parts.s}}) {
    unsigned char bytes[coordinateBytes];
    // The sign is tested separately because BN_bn2binpad writes just the magnitude. It pads short
    // numbers with zeros in front and fails for one that needs more than 32 bytes.
    if (BN_is_negative(number) || BN_is_zero(number) || BN_bn2binpad(number, bytes, sizeof bytes) < 0) {
      return std::nullopt;
    }
    out->assign(reinterpret_cast<const char*>(bytes), sizeof bytes);
  }
  return parts;
}

}  // namespace

result<std::string> skKeyBlobFromCose(std::string_view cose, std::string_view application) {
  if (cose.empty() || cose.size() > maxCoseKeyBytes) return error("the public key is missing or too long");
  if (application.empty() || application.size() > 253) return error("the relying party id is missing or too long");
  auto key = readCoseKey(cose);
  if (!key) return key.err();
  // Comparing an empty optional with a number counts as different, so a key without a type or
  // curve is refused here as well.
  if (key->kty != 2 || key->crv != 1) return error("the passkey is not a P-256 key (only ES256 passkeys work with SSH)");
  // The algorithm may be absent, since type and curve already settle the kind of key; when given
  // it must be -7, ES256.
  if (key->alg && *key->alg != -7) return error("the passkey's algorithm is not ES256");
  if (!key->x || !key->y) return error("the COSE key lacks its coordinates");
  // 0x04 marks an uncompressed point, with x and y following in full.
  std::string point = "\x04" + *key->x + *key->y;
  if (!p256Key(point)) return error("the passkey's public key is not a point on P-256");
  std::string blob;
  putString(blob, skEcdsaKeyType);
  putString(blob, curveName);
  putString(blob, point);
  putString(blob, application);
  return blob;
}

std::string authorizedKeyLine(std::string_view blob, std::string_view comment) {
  std::string line(skEcdsaKeyType);
  line.push_back(' ');
  line.append(base64Encode(blob));
  if (!comment.empty()) line.append(" ").append(comment);
  return line;
}

// Reads back what authorizedKeyLine() writes. The text after the second space is a comment and is
// dropped.
result<std::string> skKeyBlobFromText(std::string_view keyText) {
  const std::string prefix = std::string(skEcdsaKeyType) + " ";
  if (keyText.substr(0, prefix.size()) != prefix) return error("not an sk-ecdsa key");
  std::string_view encoded = keyText.substr(prefix.size());
  if (auto space = encoded.find(' '); space != std::string_view::npos) encoded = encoded.substr(0, space);
  auto blob = base64Decode(encoded, base64Alphabet::standard, base64Padding::required);
  if (!blob) return error("not an sk-ecdsa key");
  // Decoding proves only that the text was base64; this makes sure that the bytes are a whole key
  // blob of the right type.
  if (auto application = skKeyApplication(*blob); !application) return application.err();
  return std::move(*blob);
}

// Accepts a blob of exactly four strings with nothing behind them. The point is checked for its 65
// bytes only; whether it lies on the curve shows when p256Key() builds a key from it.
result<std::string> skKeyApplication(std::string_view blob) {
  wireReader reader{blob};
  auto type = reader.string();
  auto curve = reader.string();
  auto point = reader.string();
  auto application = reader.string();
  if (!type || *type != skEcdsaKeyType || !curve || *curve != curveName || !point ||
      point->size() != 1 + 2 * coordinateBytes || !application || application->empty() || !reader.rest.empty()) {
    return error("not an sk-ecdsa key");
  }
  return std::string(*application);
}

result<std::string> webauthnSignatureBlob(std::string_view keyBlob, std::string_view signedData,
                                          const webauthnAssertion& assertion) {
  // Type and curve are read only to reach the point; skKeyApplication() checks them, and `point`
  // is not used before that has succeeded.
  wireReader reader{keyBlob};
  reader.string();
  reader.string();
  auto point = reader.string();
  auto application = skKeyApplication(keyBlob);
  if (!application || !point) return error("not an sk-ecdsa key");

  const std::string_view authData = assertion.authenticatorData;
  if (authData.size() < authenticatorDataHead || authData.size() > maxAuthenticatorDataBytes) {
    return error("the authenticator data has the wrong size");
  }
  // The first 32 bytes are the SHA-256 of the relying party id, which ties the answer to the
  // application stored in the key.
  if (authData.substr(0, 32) != sha256(*application)) {
    return error("the passkey answered for another site than " + *application);
  }
  const auto flags = static_cast<unsigned char>(authData[32]);
  if ((flags & flagUserPresent) == 0) return error("the passkey did not confirm the user's presence");
  // Attested data carries a new credential and belongs to a registration. Its bytes would
  // otherwise be taken for extensions below.
  if ((flags & flagAttestedData) != 0) return error("the authenticator data is not an assertion's");
  const std::string_view extensions = authData.substr(authenticatorDataHead);
  // Without the extensions flag the data must end after its 37-byte head: flags 0x01 with 38 bytes
  // is refused.
  if ((flags & flagExtensions) == 0 && !extensions.empty()) return error("the authenticator data has the wrong size");

  const std::string_view clientData = assertion.clientDataJSON;
  if (clientData.empty() || clientData.size() > maxClientDataJSONBytes) return error("the client data has the wrong size");
  // The server checks this exact beginning; checked here too, so that the refusal is clear.
  const std::string expected = "{\"type\":\"webauthn.get\",\"challenge\":\"" + base64UrlEncode(signedData) + "\"";
  if (clientData.substr(0, expected.size()) != expected) return error("the client data is not for this login");
  boost::system::error_code code;
  boost::json::parse_options options;
  options.max_depth = 8;
  // The beginning is compared as text, but the origin may stand anywhere behind it and needs a
  // real parse. The depth limit keeps nested input from growing the work.
  boost::json::value parsed = boost::json::parse(clientData, code, {}, options);
  if (code || !parsed.is_object()) return error("the client data is not JSON");
  const auto* origin = parsed.get_object().if_contains("origin");
  if (origin == nullptr || !origin->is_string() || origin->get_string().empty() ||
      origin->get_string().size() > maxOriginBytes) {
    return error("the client data has no origin");
  }

  // 72 bytes is the most a P-256 signature takes in DER: a 2-byte header and twice 2 + 33 bytes
  // for r and s.
  if (assertion.signature.empty() || assertion.signature.size() > maxDerSignatureBytes) {
    return error("the signature has the wrong size");
  }
  auto parts = derSignatureParts(assertion.signature);
  if (!parts) return error("the signature is not a DER ECDSA signature");
  // The authenticator signs its data followed by the hash of the client data, 37 + 32 = 69 bytes
  // when there are no extensions. verifyES256() hashes that once more.
  std::string message(authData);
  message.append(sha256(clientData));
  if (!verifyES256(*point, message, assertion.signature)) return error("the signature does not verify with the passkey");

  // SSH wants r and s as two mpints inside one string, not as DER, so the pair is built first and
  // then wrapped.
  std::string ecdsa;
  putMpint(ecdsa, parts->r);
  putMpint(ecdsa, parts->s);
  std::string blob;
  putString(blob, webauthnSignatureType);
  putString(blob, ecdsa);
  // Flags and counter go in without a length. The counter is copied from offsets 33 to 36 as it
  // stands, being big-endian in both formats.
  blob.push_back(static_cast<char>(flags));
  blob.append(authData.substr(33, 4));
  putString(blob, std::string_view(origin->get_string().data(), origin->get_string().size()));
  // The client data goes in byte for byte: the signature covers its hash, so writing the parsed
  // JSON out again could make it fail on the server.
  putString(blob, clientData);
  putString(blob, extensions);
  return blob;
}

}  // namespace tesslin
