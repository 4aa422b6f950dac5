/*
 * Drives the ssh command parser through one long table: each row pairs an input line with either
 * the expected user, host and port or the exact refusal text, and a single loop picks its checks
 * by whether that refusal text is empty. Two shorter tests then call the helpers directly, the
 * host and port splitter and the character checks, to pin down results such as the value that
 * stands for an absent port. Messages are compared in full, so rewording a refusal in the parser
 * fails these tests as well.
 */
#include "sshtarget/command.h"
#include "sshtarget/detail/command.h"

#include <gtest/gtest.h>

#include <string>

namespace tesslin {
namespace {

// An empty refusal marks a row as accepted, so a refusal row must carry a non-empty text or the
// loop would check it as a target.
struct parseCase {
  std::string line;
  // Either a target (user, host, port) or the refusal text.
  std::string user;
  // Expected without the brackets of the input but with its letter case kept: "root@[2001:DB8::1]"
  // gives "2001:DB8::1".
  std::string host;
  // Accepted rows expect 22 when the line names no port. Refused rows hold 0, which the loop
  // doesn't compare.
  int port;
  std::string refusal;
};

// Leaves the refusal empty, which sends the row to the branch that compares user, host and port.
parseCase accepted(std::string line, std::string user, std::string host, int port) {
  return {std::move(line), std::move(user), std::move(host), port, ""};
}
parseCase refused(std::string line, std::string refusal) { return {std::move(line), "", "", 0, std::move(refusal)}; }

const std::string onlySSH = "only ssh user@host -p <port> is allowed";
const std::string missing = "missing ssh destination";
// The answer when no user@host pair can be formed: a lone word without '@', or an '@' with nothing
// on one side. Once both sides have text, bad characters or lengths give badUserOrHost instead.
const std::string badDestination = "invalid ssh destination";
const std::string badUserOrHost = "invalid user or host";
// Also covers an absent value, as in "ssh -p", and "-port", which is taken as -p with the value
// "ort". An upper-case -P is a different option and gets onlyP.
const std::string badPort = "invalid port";
const std::string onlyP = "only -p <port> is accepted";
const std::string oneDestination = "only one ssh destination is allowed";

TEST(parseSSHCommand, followsEveryRuleOfTheCommandGrammar) {
  const parseCase cases[] = {
      accepted("ssh root@203.0.113.5", "root", "203.0.113.5", 22),
      accepted("SSH root@203.0.113.5", "root", "203.0.113.5", 22),
      accepted("ssh -p 2222 root@203.0.113.5", "root", "203.0.113.5", 2222),
      accepted("ssh root@203.0.113.5 -p2222", "root", "203.0.113.5", 2222),
      accepted("ssh root@203.0.113.5:2200", "root", "203.0.113.5", 2200),
      // An option port beats a destination port; a later option beats an earlier one.
      accepted("ssh -p 2222 root@203.0.113.5:2200", "root", "203.0.113.5", 2222),
      accepted("ssh -p 22 -p 2200 root@203.0.113.5", "root", "203.0.113.5", 2200),
      accepted("ssh root@203.0.113.5 -p 0022", "root", "203.0.113.5", 22),
      accepted("ssh root@203.0.113.5 -p +22", "root", "203.0.113.5", 22),
      accepted("ssh root@203.0.113.5 -p 65535", "root", "203.0.113.5", 65535),
      // A destination split around its '@' is joined again, also across a port option.
      accepted("ssh root@ 203.0.113.5", "root", "203.0.113.5", 22),
      accepted("ssh root @ 203.0.113.5", "root", "203.0.113.5", 22),
      accepted("ssh root@ -p 2222 203.0.113.5", "root", "203.0.113.5", 2222),
      accepted("ssh root -p 2222 @203.0.113.5", "root", "203.0.113.5", 2222),
      accepted("ssh user_name@203.0.113.5", "user_name", "203.0.113.5", 22),
      accepted("ssh root@[2001:DB8::1]", "root", "2001:DB8::1", 22),
      accepted("ssh root@[2001:db8::1]:+22", "root", "2001:db8::1", 22),
      accepted("ssh root@2001:db8::1", "root", "2001:db8::1", 22),
      // A colon stays in the host unless it is the single colon with digits after it.
      accepted("ssh root@2001:db8::1:2200", "root", "2001:db8::1:2200", 22),
      accepted("ssh root@203.0.113.5:", "root", "203.0.113.5:", 22),
      accepted("ssh root@:22", "root", ":22", 22),
      accepted("ssh root@203.0.113.5:ab", "root", "203.0.113.5:ab", 22),
      refused("ssh", onlySSH),
      refused("sftp root@203.0.113.5", onlySSH),
      refused("ssh -p 22", missing),
      refused("ssh root203", badDestination),
      refused("ssh @203.0.113.5", badDestination),
      refused("ssh root@", badDestination),
      refused("ssh root@ @203.0.113.5", badUserOrHost),
      refused("ssh root@host_name", badUserOrHost),
      refused("ssh ro+ot@203.0.113.5", badUserOrHost),
      refused("ssh " + std::string(33, 'u') + "@h", badUserOrHost),
      accepted("ssh " + std::string(32, 'u') + "@h", std::string(32, 'u'), "h", 22),
      refused("ssh u@" + std::string(254, 'h'), badUserOrHost),
      accepted("ssh u@" + std::string(253, 'h'), "u", std::string(253, 'h'), 22),
      refused("ssh root@fe80::1%eth0", badUserOrHost),
      refused("ssh root@[2001:db8::1]x", badUserOrHost),
      refused("ssh root@[2001:db8::1", badUserOrHost),
      refused("ssh root@[]", badUserOrHost),
      refused("ssh root@[2001:db8::1]:", badPort),
      refused("ssh root@203.0.113.5:+22", badUserOrHost),
      refused("ssh root@203.0.113.5:0", badPort),
      refused("ssh root@203.0.113.5:65536", badPort),
      refused("ssh root@203.0.113.5:99999999999999999999", badPort),
      refused("ssh -p", badPort),
      refused("ssh root@203.0.113.5 -p abc", badPort),
      refused("ssh root@203.0.113.5 -p -22", badPort),
      refused("ssh root@203.0.113.5 -p 9223372036854775808", badPort),
      refused("ssh root@203.0.113.5 -port", badPort),
      refused("ssh root@203.0.113.5 -P 22", onlyP),
      refused("ssh -l root 203.0.113.5", onlyP),
      refused("ssh root@203.0.113.5 -", onlyP),
      refused("ssh root 203.0.113.5", oneDestination),
      refused("ssh root@203.0.113.5 @x", oneDestination),
      // The first offending word decides.
      refused("ssh -x -p abc", onlyP),
      refused("ssh -p abc -x", badPort),
      refused("ssh root 203.0.113.5 -x", oneDestination),
      // Unicode white space separates words; invalid bytes are ordinary characters.
      accepted("ssh\t root@203.0.113.5\xc2\xa0-p\xe3\x80\x80" "2222\xe2\x80\xa8", "root", "203.0.113.5", 2222),
      accepted("\xc2\x85ssh\xe1\x9a\x80root@h\xe2\x80\x8a", "root", "h", 22),
      refused("ssh root@h\xff", badUserOrHost),
      // The keyword under simple case folding: long s matches 's', nothing else does.
      accepted("\xc5\xbf\xc5\xbfh root@h", "root", "h", 22),
      accepted("sSH root@h", "root", "h", 22),
      refused("ssk root@h", onlySSH),
      refused("ss\xe2\x84\x8e root@h", onlySSH),  // U+210E PLANCK CONSTANT is not 'h'
      refused("sshh root@h", onlySSH),
      refused("ss\xff root@h", onlySSH),
  };
  for (const parseCase& c : cases) {
    // All rows share the same assertion lines, so the input line is added to the failure output to
    // tell which row failed.
    SCOPED_TRACE(c.line);
    auto target = parseSSHCommand(c.line);
    if (c.refusal.empty()) {
      // ASSERT rather than EXPECT, because the fields below may be read only when a target exists.
      // It leaves the whole test, so rows after a wrong verdict are not run.
      ASSERT_TRUE(target.ok()) << target.err().message();
      EXPECT_EQ(target->User, c.user);
      EXPECT_EQ(target->Host, c.host);
      EXPECT_EQ(target->Port, c.port);
    } else {
      ASSERT_FALSE(target.ok());
      EXPECT_EQ(target.err().message(), c.refusal);
    }
  }
}

TEST(splitSSHHostPort, refusesBlankAndReadsTrimmedBracketPort) {
  EXPECT_EQ(splitSSHHostPort(" \t").err().message(), badDestination);
  // Blanks around the host, the colon and the digits are dropped, and leading zeros don't make the
  // number octal: "0022" is 22, not 18.
  auto bracketed = splitSSHHostPort("[::1] : 0022 ");
  ASSERT_TRUE(bracketed.ok());
  EXPECT_EQ(bracketed->Host, "::1");
  EXPECT_EQ(bracketed->Port, 22);
  auto plain = splitSSHHostPort("h");
  ASSERT_TRUE(plain.ok());
  // Zero reports that the text named no port, whereas parseSSHCommand answers 22 for a line
  // without one.
  EXPECT_EQ(plain->Port, 0);
}

// The two sets differ by one character each way: a user may hold '_' but no ':', a host may hold
// ':' but no '_'. Empty text fails the user and digit checks.
TEST(sshTextChecks, acceptOnlyTheirAsciiCharacterSets) {
  EXPECT_TRUE(isSafeSSHUser("a.B_c-9"));
  EXPECT_FALSE(isSafeSSHUser("a:b"));
  EXPECT_FALSE(isSafeSSHUser(""));
  EXPECT_TRUE(isSafeSSHHost("a.B:c-9"));
  EXPECT_FALSE(isSafeSSHHost("a_b"));
  // The last letter is two UTF-8 bytes, both above the ASCII range.
  EXPECT_FALSE(isSafeSSHHost("h\xc3\xa9"));
  EXPECT_TRUE(isDecimalDigits("0123456789"));
  EXPECT_FALSE(isDecimalDigits(""));
  EXPECT_FALSE(isDecimalDigits("+1"));
  EXPECT_FALSE(isDecimalDigits("\xd9\xa1"));  // ARABIC-INDIC DIGIT ONE
}

}  // namespace
}  // namespace tesslin
