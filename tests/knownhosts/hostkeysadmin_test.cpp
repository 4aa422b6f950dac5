/*
 * Checks what an administrator sees of the known-hosts store and does to it: the form a typed host
 * takes, the text listing, and the forgetting of a host. The listing and forgetting tests work on
 * stores in memory and touch no file. Since sample() builds a new store at each call, a test may
 * change its own and compare it with a fresh one.
 */
#include "knownhosts/hostkeysadmin.h"

#include "knownhosts/detail/caps.h"
#include "knownhosts/detail/store.h"
#include "knownhosts/helpers.h"
#include "knownhosts/tofu.h"

#include <gtest/gtest.h>

namespace tesslin {
namespace {

using testing::pin;

// A bare IPv6 address gains brackets so that the port can follow it, and blank input stays empty
// instead of turning into ":22".
TEST(hostKeysAdmin, hostArgumentTakesTheFormOfPinsWithPort22ByDefault) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"203.0.113.5", "203.0.113.5:22"},
      {" Example.COM:2222 ", "example.com:2222"},
      {"[2001:DB8::1]", "[2001:db8::1]:22"},
      {"[2001:db8::1]:2200", "[2001:db8::1]:2200"},
      {"2001:db8::1", "[2001:db8::1]:22"},
      {"  ", ""},
  };
  for (const auto& [typed, expected] : cases) EXPECT_EQ(hostArgument(typed), expected) << typed;
}

// The order of the calls is the oldest-first order the tests expect. Owners 42 and 7 pin the same
// key for one host, which gives two pins but a single host record, credited to 42. The space in
// "user one" is there to bring out quoting.
knownHostsStore sample() {
  knownHostsStore store;
  recordPin(store, "42", pin("42", "203.0.113.5:22"), "ssh-ed25519:SHA256:old=");
  recordGlobalFingerprint(store, "203.0.113.5:22", "ssh-ed25519:SHA256:old=", "42");
  recordPin(store, "7", pin("7", "203.0.113.5:22"), "ssh-ed25519:SHA256:old=");
  recordPin(store, "user one", pin("user one", "other:22"), "ssh-rsa:SHA256:x=");
  recordGlobalFingerprint(store, "other:22", "ssh-rsa:SHA256:x=", "user one");
  return store;
}

TEST(hostKeysAdmin, listingShowsPinsAndHostRecordsOldestFirst) {
  EXPECT_EQ(describeKnownHosts(sample()),
            "# pins, oldest first: owner, host, pinned key\n"
            "42\t203.0.113.5:22\tssh-ed25519:SHA256:old=\n"
            "7\t203.0.113.5:22\tssh-ed25519:SHA256:old=\n"
            "\"user one\"\tother:22\tssh-rsa:SHA256:x=\n"
            "# host records, oldest first: host, first recorded by, keys it has shown (oldest first)\n"
            "203.0.113.5:22\t42\tssh-ed25519:SHA256:old=\n"
            "other:22\t\"user one\"\tssh-rsa:SHA256:x=\n");
  EXPECT_EQ(describeKnownHosts(sample(), "other:22"),
            "# pins, oldest first: owner, host, pinned key\n"
            "\"user one\"\tother:22\tssh-rsa:SHA256:x=\n"
            "# host records, oldest first: host, first recorded by, keys it has shown (oldest first)\n"
            "other:22\t\"user one\"\tssh-rsa:SHA256:x=\n");
}

// What the terminal would act on or show other than stored (C1 controls, bidirectional
// overrides, zero-width characters) is quoted with escapes in a listing.
TEST(hostKeysAdmin, listingQuotesEveryFieldATerminalWouldNotShowAsStored) {
  knownHostsStore store;
  // The first literal is split after \x9b because a hex escape would otherwise take in the digit 2
  // that follows.
  const std::pair<std::string, std::string> owners[] = {
      {"csi\xc2\x9b" "2J", "\"csi\\u009b2J\""},
      {"right\xe2\x80\xae" "txt.exe", "\"right\\u202etxt.exe\""},
      {"zero\xe2\x80\x8bwidth", "\"zero\\u200bwidth\""},
      {"esc\x1b]0;t\x07", "\"esc\\x1b]0;t\\a\""},
      {"pl\xc3\xa4in", "pl\xc3\xa4in"},
  };
  for (const auto& [owner, listed] : owners) {
    // Pins pile up in one store, so the listing grows with each round; the leading newline in the
    // search ties the match to the start of a line.
    recordPin(store, owner, pin(owner, "h:22"), "fp");
    EXPECT_NE(describeKnownHosts(store).find("\n" + listed + "\th:22\tfp\n"), std::string::npos) << listed;
  }
}

TEST(hostKeysAdmin, forgettingDropsTheChosenPinsAndTheHostRecord) {
  knownHostsStore one = sample();
  // The blanks around 42 must not keep the owner from matching. Only that pin goes, but the host's
  // record goes with it even though 7 still has a pin there.
  auto forgotten = forgetHostPins(one, "203.0.113.5:22", std::string(" 42 "));
  EXPECT_EQ(forgotten.pins, 1u);
  EXPECT_TRUE(forgotten.record);
  EXPECT_EQ(one.PinsOrder, (std::vector<std::string>{pin("7", "203.0.113.5:22"), pin("user one", "other:22")}));
  EXPECT_EQ(one.GlobalOrder, std::vector<std::string>{"other:22"});
  EXPECT_FALSE(one.GlobalContrib.contains("203.0.113.5:22"));
  EXPECT_EQ(keySet(one.Pins).size(), one.PinsOrder.size());

  knownHostsStore all = sample();
  // With no owner given, the pins of both 42 and 7 are dropped.
  forgotten = forgetHostPins(all, "203.0.113.5:22", std::nullopt);
  EXPECT_EQ(forgotten.pins, 2u);
  EXPECT_EQ(all.PinsOrder, std::vector<std::string>{pin("user one", "other:22")});
  EXPECT_EQ(all.Pins.size(), 1u);

  knownHostsStore none = sample();
  forgotten = forgetHostPins(none, "203.0.113.9:22", std::nullopt);
  EXPECT_EQ(forgotten.pins, 0u);
  EXPECT_FALSE(forgotten.record);
  EXPECT_EQ(none, sample());
}

}  // namespace
}  // namespace tesslin
