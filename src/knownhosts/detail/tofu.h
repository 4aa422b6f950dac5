#pragma once
// The fingerprint form of host keys, for the check and for tests.
#include <string>
#include <string_view>

#include "knownhosts/tofu.h"

namespace tesslin {

// hostKeyFingerprint is declared in knownhosts/tofu.h: the SSH login names the keys it pins.

}  // namespace tesslin
