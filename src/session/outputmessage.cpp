#include "session/outputmessage.h"

#include "base/jsontext.h"

namespace tesslin {

std::string encodeOutputMessage(std::string_view data) {
  std::string out;
  if (data.empty()) {
    out.assign("{\"type\":\"output\"}\n");
    return out;
  }
  // Room for the escapes typical of terminal output (ESC is six bytes on the wire) so
  // that most messages are written without growing the buffer.
  out.reserve(32 + data.size() + data.size() / 2);
  out.append("{\"type\":\"output\",\"data\":");
  appendJsonString(out, data);
  out.append("}\n");
  return out;
}

}  // namespace tesslin
