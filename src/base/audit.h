#pragma once
// Audit lines: one log line per login attempt, host-key decision and session end, for
// operators who need to know who reached which host from where. They go through the
// service's logger like every other line and never carry a password, a token or key
// material (a public key's fingerprint is what names it, and is no secret).
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>

#include "base/log.h"

namespace tesslin {

// One field of an audit line: texts are written quoted with escapes (they may come from
// the user), numbers as they are.
using auditField = logField;

// Logs "audit <event> name=value ..." as one line with the service's prefix; in the JSON
// format an object whose event is "audit.<event>" with the fields as its members. Any thread.
void logAudit(std::string_view event, std::initializer_list<auditField> fields);

}  // namespace tesslin
