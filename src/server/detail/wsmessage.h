#pragma once
// The record writer and the read errors, for the WebSocket endpoint and for tests and fuzzers.
#include <string>

#include "server/wsmessage.h"

namespace tesslin {

// The errors a read fails with when the message is unusable; the WebSocket then ends
// with 1007 "failed to unmarshal JSON" or 1009 "read limited at 1048577 bytes".
const error& errBadMessage();

const error& errMessageTooLarge();

// Appends encodeMessage(m) to `out`.
void appendMessage(std::string& out, const wsMessage& m);

}  // namespace tesslin
