#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace tesslin {

// Longest pin key the host-key check accepts, in bytes.
inline constexpr std::size_t maxUserHostKeyLen = 320;

// A host as pins and host records name it: white space trimmed at both ends, lower-cased.
std::string normalizeHost(std::string_view host);

// The pin key: the owner as normalizeOwnerID gives it, one NUL byte, the normalised host.
std::string userHostKey(std::string_view owner, std::string_view host);

// The owner part of a pin key: the bytes before the first NUL byte, or "" when it has none.
std::string_view pinOwner(std::string_view pinKey);

// The host part of a pin key: the bytes after the first NUL byte, or the whole key when it
// has none.
std::string_view pinHost(std::string_view pinKey);

}  // namespace tesslin
