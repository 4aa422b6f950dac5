#pragma once
#include <string>
#include <string_view>

namespace tesslin {

// Appends `s` as a JSON string literal (quotes included) in the service's one
// escaping form: '"' and '\' escaped; \b \f \n \r \t; other bytes below 0x20 as
// \u00xx (lower-case hex); '<' '>' '&' as \u003c \u003e \u0026; U+2028 and U+2029
// escaped; every byte that is not part of valid UTF-8 as \ufffd.
void appendJsonString(std::string& out, std::string_view s);

}  // namespace tesslin
