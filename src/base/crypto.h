#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tesslin {

// Standard base64 (RFC 4648 section 4) with '=' padding.
std::string base64Encode(std::string_view bytes);
// URL-safe base64 (RFC 4648 section 5) without padding.
std::string base64UrlEncode(std::string_view bytes);

enum class base64Alphabet { standard, url };
enum class base64Padding { required, forbidden };
// Strict decoding: only the alphabet's characters, padding exactly as asked, no
// white space, no stray bits. Returns nothing on any violation.
std::optional<std::string> base64Decode(std::string_view text, base64Alphabet alphabet, base64Padding padding);

// HMAC-SHA256 of `message` under `key`: 32 raw bytes.
std::string hmacSha256(std::string_view key, std::string_view message);
// SHA-256 digest: 32 raw bytes.
std::string sha256(std::string_view bytes);
// Lower-case hexadecimal.
std::string hexEncode(std::string_view bytes);
// `count` bytes from the operating system's secure random source, or nothing on failure.
std::optional<std::string> randomBytes(size_t count);
// Compares in time that depends only on the lengths.
bool constantTimeEqual(std::string_view a, std::string_view b);

// Overwrites every byte a secret's string holds, its whole capacity (the inline buffer of
// a short string too), in a way the compiler keeps, then empties it.
void wipeSecret(std::string& secret);
// Overwrites `size` bytes at `bytes` the same way.
void wipeBytes(void* bytes, std::size_t size);
// Appends to a secret without leaving a copy behind in a buffer the string outgrows.
void appendSecret(std::string& secret, std::string_view more);
// A string whose bytes live on the heap from the start: a secret held in it moves from
// owner to owner as one buffer, instead of leaving copies in each inline buffer it passed.
std::string heapSecret(std::string_view text);

}  // namespace tesslin
