#pragma once
// The form in which a session's output travels to every attached browser. The session
// encodes each chunk once and shares the bytes with all its subscribers.
#include <string>
#include <string_view>

namespace tesslin {

// {"type":"output","data":data} and a line feed, byte for byte what the WebSocket message
// record writes for such a message ("data" left out when empty). Any thread.
std::string encodeOutputMessage(std::string_view data);

}  // namespace tesslin
