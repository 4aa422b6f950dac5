/*
 * Encodes and decodes base64 and hex, wraps OpenSSL's hashes and random generator, and handles
 * secrets in memory. Both base64 encoders share one routine, while the decoder accepts only
 * canonical text. The secret helpers build on each other: heapSecret starts from an empty string,
 * appendSecret grows it, and wipeSecret clears each buffer that is given up.
 */
#include "base/crypto.h"

#include <algorithm>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include "base/text.h"

namespace tesslin {
namespace {

constexpr char standardChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char urlChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode(std::string_view bytes, const char* alphabet, bool pad) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t n = bytes.size();
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    uint32_t v = (uint32_t(p[i]) << 16) | (uint32_t(p[i + 1]) << 8) | p[i + 2];
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    out.push_back(alphabet[v & 63]);
  }
  // One byte left makes two characters, two bytes make three, with the missing low bits zero: "M"
  // (0x4D) gives 19 and 16, so "TQ==" padded or "TQ" without.
  if (n - i == 1) {
    uint32_t v = uint32_t(p[i]) << 16;
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    if (pad) out.append("==");
  } else if (n - i == 2) {
    uint32_t v = (uint32_t(p[i]) << 16) | (uint32_t(p[i + 1]) << 8);
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    if (pad) out.push_back('=');
  }
  return out;
}

int valueOf(char c, base64Alphabet alphabet) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (alphabet == base64Alphabet::standard) {
    if (c == '+') return 62;
    if (c == '/') return 63;
  } else {
    if (c == '-') return 62;
    if (c == '_') return 63;
  }
  return -1;
}

}  // namespace

std::string base64Encode(std::string_view bytes) { return encode(bytes, standardChars, true); }
std::string base64UrlEncode(std::string_view bytes) { return encode(bytes, urlChars, false); }

std::optional<std::string> base64Decode(std::string_view text, base64Alphabet alphabet, base64Padding padding) {
  size_t dataLength = text.size();
  // Only here are '=' signs stripped, two at most; one left in the data is refused by valueOf.
  if (padding == base64Padding::required) {
    if (text.size() % 4 != 0) return std::nullopt;
    while (dataLength > 0 && text.size() - dataLength < 2 && text[dataLength - 1] == '=') --dataLength;
  }
  // A lone last character carries six bits, too few for a byte.
  if (dataLength % 4 == 1) return std::nullopt;
  if (padding == base64Padding::required && dataLength % 4 != 0 && (text.size() - dataLength) != 4 - dataLength % 4) {
    return std::nullopt;
  }
  std::string out;
  out.reserve(dataLength / 4 * 3 + 2);
  // Only the low `bits` bits of acc are still unread; older ones may shift out at the top. "TQ=="
  // yields 0x4D and leaves four zero bits, while "TR==" leaves 0001 and is refused below.
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < dataLength; ++i) {
    int v = valueOf(text[i], alphabet);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // Leftover bits must be zero (a canonical encoding).
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

// Returns the digest as 32 raw bytes, not as hex.
std::string hmacSha256(std::string_view key, std::string_view message) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(message.data()),
       message.size(), digest, &length);
  return std::string(reinterpret_cast<const char*>(digest), length);
}

std::string sha256(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

std::string hexEncode(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(lowerHexDigits[c >> 4]);
    out.push_back(lowerHexDigits[c & 15]);
  }
  return out;
}

std::optional<std::string> randomBytes(size_t count) {
  std::string out(count, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(count)) != 1) return std::nullopt;
  return out;
}

bool constantTimeEqual(std::string_view a, std::string_view b) {
  // Unequal lengths return early, so timing can reveal the length but not where the contents
  // differ.
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

void wipeBytes(void* bytes, std::size_t size) {
  // OPENSSL_cleanse is used because a compiler may drop a plain memset on memory that is not read
  // again.
  if (bytes != nullptr && size > 0) OPENSSL_cleanse(bytes, size);
}

void wipeSecret(std::string& secret) {
  // Covers the capacity, not just the size, since a longer earlier value may have left bytes past
  // the current end.
  wipeBytes(secret.data(), secret.capacity());
  secret.clear();
}

namespace {
// Beyond any inline buffer of std::string.
constexpr std::size_t heapSecretCapacity = 64;
}  // namespace

// Grows by hand because std::string would free its old block without wiping it. With 40 bytes held
// in a capacity of 64, adding 30 needs 70, so 140 are reserved and the old block is wiped. `more`
// must not point into `secret`, whose old buffer is gone by the time it is read.
void appendSecret(std::string& secret, std::string_view more) {
  const std::size_t needed = secret.size() + more.size();
  if (needed > secret.capacity() || secret.capacity() < heapSecretCapacity) {
    std::string bigger;
    bigger.reserve(std::max(needed * 2, heapSecretCapacity));
    bigger.append(secret);
    wipeSecret(secret);
    secret.swap(bigger);
  }
  secret.append(more);
}

// Even a short or empty text gets a heap block, so moving the result hands over a pointer instead
// of leaving characters behind in an inline buffer. The caller's `text` is not wiped.
std::string heapSecret(std::string_view text) {
  std::string secret;
  appendSecret(secret, text);
  return secret;
}

}  // namespace tesslin
