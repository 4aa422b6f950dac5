#pragma once
// Message forms the load client needs: access tokens as a panel mints them, the
// browser's messages, and a decoder for the service's messages that is fast enough
// for the client never to be the limit of a throughput run.
#include <cstdint>
#include <string>
#include <string_view>

namespace tesslin::bench {

// A token for `uid` bound to `ip`, valid for `lifetimeSeconds`, signed with `secret`.
std::string mintToken(std::string_view secret, std::string_view uid, std::string_view ip,
                      std::int64_t lifetimeSeconds);

// One message from the browser with the members the page sends; empty texts and zero
// numbers are left out.
struct outgoing {
  std::string_view type;
  std::string_view sessionId;
  std::string_view command;
  std::string_view password;
  std::string_view data;
  std::int64_t cols = 0;
  std::int64_t rows = 0;
};
std::string encodeOutgoing(const outgoing& m);

// One message from the service. `data` holds the decoded bytes of an `output`.
struct incoming {
  std::string type;
  std::string sessionId;
  std::string data;
  std::string error;
};
// Decodes one text message over `into` (cleared first). False when it is not a JSON
// object with a string `type`.
bool decodeIncoming(std::string_view text, incoming& into);

}  // namespace tesslin::bench
