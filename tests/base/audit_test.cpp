#include "base/detail/audit.h"

#include <gtest/gtest.h>

namespace tesslin {
namespace {

// Texts in audit lines come from tokens and typed commands: a line end or a quote in
// one must not start a forged line or field.
TEST(auditLine, quotesTextsSoThatNoValueCanForgeALineOrAField) {
  EXPECT_EQ(formatAuditLine("login", {{"user", "42"}, {"target", "root@h:22"}, {"port", std::int64_t{22}}}),
            "audit login user=\"42\" target=\"root@h:22\" port=22");
  EXPECT_EQ(formatAuditLine("login", {{"user", "a\"b\nc=d"}}), "audit login user=\"a\\\"b\\nc=d\"");
  EXPECT_EQ(formatAuditLine("session-end", {{"duration_s", 1.25}}), "audit session-end duration_s=1.250");
}

}  // namespace
}  // namespace tesslin
