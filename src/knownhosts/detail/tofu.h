#pragma once
// The fingerprint form of host keys, for the check and for tests.
#include <string>
#include <string_view>

#include "knownhosts/tofu.h"

namespace tesslin {

// "<type>:SHA256:<padded standard base64 of SHA-256(blob)>".
std::string hostKeyFingerprint(std::string_view keyType, std::string_view keyBlob);

}  // namespace tesslin
