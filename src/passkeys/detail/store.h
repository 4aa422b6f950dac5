#pragma once
// The passkey store's file format, for the store and for its tests and fuzzers.
#include <string>
#include <string_view>

#include "passkeys/store.h"

namespace tesslin {

// Decodes the file's bytes; an empty input is an empty store. Every record must be whole
// and valid (name, base64url credential id, RP id, an sk-ecdsa public key, its time) and
// every cap must hold, or the whole file is refused. Pure.
result<passkeyStore> decodePasskeys(std::string_view bytes);

// The file's bytes: users sorted by id, each user's passkeys in their order, two-space
// indentation. Pure.
std::string encodePasskeys(const passkeyStore& store);

}  // namespace tesslin
