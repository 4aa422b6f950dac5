#pragma once
// The successor's variable as text, for its own use and for tests.
#include <optional>
#include <string>
#include <string_view>

#include "app/successor.h"

namespace tesslin {

// TESSLIN_SUCCESSION's text for a record, and the record of such a text (nothing when a
// line does not read or the pid or listener is missing).
std::string formatSuccession(const successionRecord& record);
std::optional<successionRecord> parseSuccession(std::string_view text);

}  // namespace tesslin
