#pragma once
// The audit line's text, for tests.
#include <initializer_list>
#include <string>
#include <string_view>

#include "base/audit.h"

namespace tesslin {

// "audit <event> name=value ..." as the text of one line, without the service prefix.
std::string formatAuditLine(std::string_view event, std::initializer_list<auditField> fields);

}  // namespace tesslin
