#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace tesslin {

// What a '+' stands for: itself (paths) or a space (query components, as forms encode them).
enum class plusSign { literal, space };

// `text` with every "%XX" escape decoded (any byte, NUL included). Nothing when an escape
// is malformed: a '%' not followed by two hexadecimal digits. Pure; any thread.
std::optional<std::string> decodePercentEscapes(std::string_view text, plusSign plus);

}  // namespace tesslin
