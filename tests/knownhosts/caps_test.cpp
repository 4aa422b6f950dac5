/*
 * Checks how the known-hosts store stays within its limits: pins per owner, pins in total, hosts
 * per contributor, hosts in total and fingerprints per host. The store pairs maps with order
 * lists, and an entry's age is its position in the list, oldest first. Small helpers fill both
 * sides directly, even past the caps; a test then records one entry, loads a file or trims the
 * store, and looks at which entries went. The last test compares the trimming with a slow
 * reference model on random stores.
 */
#include "knownhosts/detail/caps.h"

#include "knownhosts/detail/store.h"
#include "knownhosts/detail/storefile.h"
#include "knownhosts/helpers.h"
#include "knownhosts/store.h"
#include "knownhosts/storefile.h"
#include "knownhosts/tofu.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
#include <vector>

namespace tesslin {
namespace {

using testing::pin;

// hostName("h", 3) gives "h3:22". Byte order differs from numeric order ("h10:22" sorts before
// "h2:22"), so a cap that went by map order instead of the order list would keep the wrong
// entries.
std::string hostName(std::string_view prefix, size_t i) { return std::string(prefix) + std::to_string(i) + ":22"; }

// Adds a pin directly, keeping the invariants, without applying caps.
void addPin(knownHostsStore& store, std::string_view owner, std::string_view host) {
  std::string key = pin(owner, host);
  store.Pins[key] = "fp";
  // The key must be new to the store: a second call for the same owner and host would overwrite
  // the map entry but append here again, leaving the list longer than the map.
  store.PinsOrder.push_back(key);
}

void addHost(knownHostsStore& store, const std::string& host, std::optional<std::string> contributor) {
  store.Global[host] = {"fp"};
  store.GlobalOrder.push_back(host);
  // Without a contributor no entry is made at all; such a host is counted under the empty name.
  if (contributor) store.GlobalContrib[host] = *contributor;
}

// Looks at the map only; that the order list agrees is left to expectInvariants.
bool hasPin(const knownHostsStore& store, std::string_view owner, std::string_view host) {
  return store.Pins.contains(pin(owner, host));
}

void expectInvariants(const knownHostsStore& store) {
  // Normalizing against the map's keys must leave the list's length unchanged, and the list must
  // be as long as the map.
  EXPECT_EQ(normalizeKnownHostsOrder(store.PinsOrder, keySet(store.Pins)).size(), store.PinsOrder.size());
  EXPECT_EQ(store.PinsOrder.size(), store.Pins.size());
  EXPECT_EQ(store.GlobalOrder.size(), store.Global.size());
  // Checked in one direction only: a host may lack a contributor, but a contributor entry must not
  // outlive its host.
  for (const auto& [host, owner] : store.GlobalContrib) EXPECT_TRUE(store.Global.contains(host)) << host;
}

TEST(pinCaps, ownerAtItsCapLosesOnlyItsOwnOldestPin) {
  knownHostsStore store;
  addPin(store, "9", "other-first");
  for (size_t i = 0; i < 64; ++i) addPin(store, "42", hostName("h", i));
  addPin(store, "9", "other-last");

  // The owner comes with blanks around it and must still be counted as "42"; taken literally it
  // would own nothing, no pin would go and "42" would end with 65. The pin of "9" at the front is
  // older than h0 and must stay.
  recordPin(store, " 42 ", pin("42", "new:22"), "fp-new");

  EXPECT_EQ(countUserPins(store, "42"), 64u);
  EXPECT_FALSE(hasPin(store, "42", hostName("h", 0)));
  EXPECT_TRUE(hasPin(store, "42", hostName("h", 1)));
  EXPECT_EQ(store.PinsOrder.back(), pin("42", "new:22"));
  EXPECT_EQ(store.Pins.at(pin("42", "new:22")), "fp-new");
  EXPECT_EQ(countUserPins(store, "9"), 2u);
  expectInvariants(store);
}

// 2048 pins: owners "p" and "q" hold 64 each, thirty owners 63, one owner 30.
// q's oldest pin stands before p's, so q is the oldest of the two top offenders.
knownHostsStore fullPinStore() {
  knownHostsStore store;
  addPin(store, "q", "q0");
  addPin(store, "p", "p0");
  // 30 * 63 = 1890 pins, with 30 for "small" and 2 * 64 for "p" and "q" that makes 2048, exactly
  // the total cap.
  for (size_t owner = 0; owner < 30; ++owner) {
    for (size_t i = 0; i < 63; ++i) addPin(store, "o" + std::to_string(owner), hostName("h", i));
  }
  for (size_t i = 0; i < 30; ++i) addPin(store, "small", hostName("h", i));
  // From here on p's pins stand before q's, so only the very first two entries make q the older of
  // the two.
  for (size_t i = 1; i < 64; ++i) {
    addPin(store, "p", "p" + std::to_string(i));
    addPin(store, "q", "q" + std::to_string(i));
  }
  return store;
}

TEST(pinCaps, fullStoreTakesFromTheOldestOfTheLargestOwners) {
  knownHostsStore store = fullPinStore();
  ASSERT_EQ(store.Pins.size(), 2048u);

  // The newcomer is far below its own cap, so the total cap decides: p and q tie at 64, and q0
  // stands first in the list.
  recordPin(store, "newcomer", pin("newcomer", "x:22"), "fp");

  EXPECT_EQ(store.Pins.size(), 2048u);
  EXPECT_FALSE(hasPin(store, "q", "q0"));
  EXPECT_EQ(countUserPins(store, "q"), 63u);
  EXPECT_EQ(countUserPins(store, "p"), 64u);
  EXPECT_TRUE(hasPin(store, "newcomer", "x:22"));
  expectInvariants(store);
}

TEST(pinCaps, fullStoreWithTheRecordingOwnerAtItsCapCostsOnlyThatOwner) {
  knownHostsStore store = fullPinStore();

  // The owner's own cap has to be applied first: dropping p0 leaves 2047 pins, so there is room
  // and q loses nothing. Applying the total first would cost q0 as well and end at 2047.
  recordPin(store, "p", pin("p", "x:22"), "fp");

  EXPECT_EQ(store.Pins.size(), 2048u);
  EXPECT_FALSE(hasPin(store, "p", "p0"));
  EXPECT_EQ(countUserPins(store, "p"), 64u);
  EXPECT_EQ(countUserPins(store, "q"), 64u);
  expectInvariants(store);
}

// The owner is at its cap, yet recording a key it already holds evicts nothing. The pin also keeps
// position 3, so a changed fingerprint does not make it any newer.
TEST(pinCaps, existingPinIsReplacedInPlace) {
  knownHostsStore store;
  for (size_t i = 0; i < 64; ++i) addPin(store, "42", hostName("h", i));
  recordPin(store, "42", pin("42", hostName("h", 3)), "changed");
  EXPECT_EQ(store.Pins.size(), 64u);
  EXPECT_EQ(store.PinsOrder[3], pin("42", hostName("h", 3)));
  EXPECT_EQ(store.Pins.at(pin("42", hostName("h", 3))), "changed");
}

TEST(pinCaps, loadKeepsTheNewest64PinsOfAnOwnerByOrderList) {
  knownHostsStore written;
  // Listed newest-first by name, so byte order and age disagree.
  for (size_t i = 70; i-- > 0;) addPin(written, "42", hostName("h", i));
  addPin(written, "7", "h:22");
  // Pins without a NUL byte count under the empty owner and are capped together.
  for (size_t i = 0; i < 70; ++i) {
    std::string key = "legacy" + std::to_string(i);
    written.Pins[key] = "fp";
    written.PinsOrder.push_back(key);
  }
  testing::scratchDir dir;
  ASSERT_TRUE(saveKnownHosts(dir.file("s.json"), written).ok());

  auto loaded = loadKnownHosts(dir.file("s.json"));
  ASSERT_TRUE(loaded.ok()) << loaded.err().message();
  EXPECT_EQ(countUserPins(*loaded, "42"), 64u);
  for (size_t i = 0; i < 64; ++i) EXPECT_TRUE(hasPin(*loaded, "42", hostName("h", i))) << i;
  // h69 was listed first and is the oldest, so the six entries beyond the cap are h69 down to h64.
  for (size_t i = 64; i < 70; ++i) EXPECT_FALSE(hasPin(*loaded, "42", hostName("h", i))) << i;
  EXPECT_EQ(countUserPins(*loaded, ""), 64u);
  // Of legacy0 to legacy69 the first six go, which makes legacy6 the oldest one left.
  EXPECT_FALSE(loaded->Pins.contains("legacy5"));
  EXPECT_TRUE(loaded->Pins.contains("legacy6"));
  EXPECT_EQ(countUserPins(*loaded, "7"), 1u);
  expectInvariants(*loaded);
}

TEST(pinCaps, trimmingAnOversizedStoreTakesFromOffendersFirst) {
  knownHostsStore store;
  for (size_t i = 0; i < 2000; ++i) addPin(store, "big", hostName("h", i));
  for (size_t i = 0; i < 60; ++i) addPin(store, "small", hostName("h", i));
  // The 2060 pins are 12 over the total. Those come from "big", which then still has 1988 and is
  // cut to its own cap of 64, h1936 to h1999. "small" is below its cap and loses nothing.
  trimKnownHostsToCaps(store);
  EXPECT_EQ(countUserPins(store, "small"), 60u);
  EXPECT_EQ(countUserPins(store, "big"), 64u);
  EXPECT_TRUE(hasPin(store, "big", hostName("h", 1999)));
  EXPECT_FALSE(hasPin(store, "big", hostName("h", 1935)));
  expectInvariants(store);
}

// The evicting functions report false when there is no entry to take, and asking for an owner
// without entries must not fall back on another owner's pin.
TEST(pinCaps, evictionWithNothingToTakeChangesNothing) {
  knownHostsStore store;
  EXPECT_FALSE(evictOldestOffenderPin(store));
  EXPECT_FALSE(evictOldestOffenderGlobalHost(store));
  addPin(store, "42", "h:22");
  EXPECT_FALSE(evictOldestPinForUser(store, "7"));
  EXPECT_FALSE(evictOldestGlobalHostForUser(store, "7"));
  EXPECT_EQ(store.Pins.size(), 1u);
}

TEST(fingerprintCaps, hostKeepsItsSixteenNewestFingerprints) {
  knownHostsStore store;
  std::vector<std::string> twenty;
  for (size_t i = 0; i < 20; ++i) twenty.push_back("fp" + std::to_string(i));
  store.Global["h:22"] = twenty;
  store.GlobalOrder = {"h:22"};
  trimKnownHostsToCaps(store);
  // Twenty less sixteen: fp0 to fp3 go. The fingerprint recorded next pushes out fp4, so fp5 is
  // then at the front.
  EXPECT_EQ(store.Global.at("h:22"), std::vector<std::string>(twenty.begin() + 4, twenty.end()));

  recordGlobalFingerprint(store, "h:22", "fp-new", "42");
  const auto& list = store.Global.at("h:22");
  ASSERT_EQ(list.size(), 16u);
  EXPECT_EQ(list.front(), "fp5");
  EXPECT_EQ(list.back(), "fp-new");
}

TEST(hostCaps, knownHostKeepsItsContributorAndPlace) {
  knownHostsStore store;
  addHost(store, "a:22", "42");
  addHost(store, "b:22", "7");
  // A host with an empty fingerprint list is still a known host: the next recording must not move
  // it or give it a new contributor.
  store.Global["b:22"].clear();
  recordGlobalFingerprint(store, "a:22", "fp2", "7");
  recordGlobalFingerprint(store, "b:22", "fp3", "9");
  EXPECT_EQ(store.GlobalOrder, (std::vector<std::string>{"a:22", "b:22"}));
  EXPECT_EQ(store.GlobalContrib.at("a:22"), "42");
  EXPECT_EQ(store.GlobalContrib.at("b:22"), "7");
  EXPECT_EQ(store.Global.at("a:22"), (std::vector<std::string>{"fp", "fp2"}));
  EXPECT_EQ(store.Global.at("b:22"), (std::vector<std::string>{"fp3"}));
}

TEST(hostCaps, hostsWithoutContributorAreCappedTogetherOnLoad) {
  knownHostsStore store;
  for (size_t i = 0; i < 300; ++i) addHost(store, hostName("h", i), std::nullopt);
  addHost(store, "mine:22", "42");
  trimKnownHostsToCaps(store);
  EXPECT_EQ(countUserGlobalHosts(store, ""), 256u);
  // 300 - 256 = 44 hosts go, h0 to h43. The 301 hosts are far below the total cap, so only the cap
  // on the shared empty contributor is at work.
  EXPECT_FALSE(store.Global.contains(hostName("h", 43)));
  EXPECT_TRUE(store.Global.contains(hostName("h", 44)));
  EXPECT_TRUE(store.Global.contains("mine:22"));
  expectInvariants(store);
}

TEST(hostCaps, contributorAtItsCapLosesItsOldestHostButKeepsThePins) {
  knownHostsStore store;
  addHost(store, "other:22", "7");
  for (size_t i = 0; i < 256; ++i) addHost(store, hostName("h", i), "42");
  addPin(store, "42", hostName("h", 0));

  // The contributor is trimmed both for counting and for storing, as the lookup of "42" below
  // shows.
  recordGlobalFingerprint(store, "new:22", "fp-new", "\t42\n");

  EXPECT_EQ(countUserGlobalHosts(store, "42"), 256u);
  EXPECT_FALSE(store.Global.contains(hostName("h", 0)));
  EXPECT_FALSE(store.GlobalContrib.contains(hostName("h", 0)));
  EXPECT_TRUE(store.Global.contains("other:22"));
  EXPECT_EQ(store.GlobalOrder.back(), "new:22");
  EXPECT_EQ(store.GlobalContrib.at("new:22"), "42");
  // Pins are separate from the global hosts: evicting h0 there must not take away the owner's pin
  // for the same host.
  EXPECT_TRUE(hasPin(store, "42", hostName("h", 0)));
  expectInvariants(store);
}

TEST(hostCaps, fullStoreTakesFromTheOldestOfTheLargestContributors) {
  knownHostsStore store;
  // Eight contributors with 256 hosts each; "c5" contributed the oldest host.
  addHost(store, "first:22", "c5");
  for (size_t c = 0; c < 8; ++c) {
    std::string contributor = "c" + std::to_string(c);
    // c5 starts at 1 because "first:22" is already its first host; each contributor thus has 256,
    // and the tie among all eight is settled by the oldest host.
    for (size_t i = (c == 5 ? 1 : 0); i < 256; ++i) addHost(store, hostName(contributor + "-", i), contributor);
  }
  ASSERT_EQ(store.Global.size(), 2048u);

  recordGlobalFingerprint(store, "new:22", "fp", "newcomer");

  EXPECT_EQ(store.Global.size(), 2048u);
  EXPECT_FALSE(store.Global.contains("first:22"));
  EXPECT_EQ(countUserGlobalHosts(store, "c5"), 255u);
  EXPECT_EQ(countUserGlobalHosts(store, "c0"), 256u);
  EXPECT_EQ(store.GlobalContrib.at("new:22"), "newcomer");
  expectInvariants(store);
}

TEST(hostCaps, countsPerContributor) {
  knownHostsStore store;
  addHost(store, "a", "42");
  addHost(store, "b", std::nullopt);
  addHost(store, "c", "42");
  EXPECT_EQ(countGlobalHostsPerContributor(store), (std::map<std::string, std::size_t>{{"", 1}, {"42", 2}}));
  addPin(store, "42", "a");
  addPin(store, "", "b");
  EXPECT_EQ(countPinsPerUser(store), (std::map<std::string, std::size_t>{{"", 1}, {"42", 1}}));
}

// The entries (by position) that trimming one at a time keeps: while over the total, the
// oldest entry of the owner with the most goes (ties: the owner met first, oldest first),
// then each owner's oldest beyond its cap. Plain and slow, for comparison.
std::vector<std::size_t> keptOneAtATime(const std::vector<int>& ownerOf, std::size_t total, std::size_t perOwner) {
  // Holds positions in ascending order, so the first match of a search is the oldest entry.
  // ownerOf must not be empty, since its largest element is read below, and owners are numbered
  // from 0.
  std::vector<std::size_t> kept(ownerOf.size());
  for (std::size_t i = 0; i < kept.size(); ++i) kept[i] = i;
  auto countOf = [&](int owner) {
    return static_cast<std::size_t>(std::count_if(kept.begin(), kept.end(), [&](std::size_t i) { return ownerOf[i] == owner; }));
  };
  while (kept.size() > total) {
    std::vector<std::size_t> counts(*std::max_element(ownerOf.begin(), ownerOf.end()) + 1, 0);
    for (std::size_t i : kept) ++counts[static_cast<std::size_t>(ownerOf[i])];
    int offender = -1;
    std::size_t most = 0;
    for (std::size_t i : kept) {
      // The strict comparison settles ties for the owner met first. With owners {1, 0, 0, 1} and a
      // total of 2, both have two entries, so position 0 goes; then owner 0 has the most and
      // position 1 goes, leaving 2 and 3.
      if (counts[static_cast<std::size_t>(ownerOf[i])] > most) {
        most = counts[static_cast<std::size_t>(ownerOf[i])];
        offender = ownerOf[i];
      }
    }
    kept.erase(std::find_if(kept.begin(), kept.end(), [&](std::size_t i) { return ownerOf[i] == offender; }));
  }
  for (int owner = 0; owner <= *std::max_element(ownerOf.begin(), ownerOf.end()); ++owner) {
    while (countOf(owner) > perOwner) {
      kept.erase(std::find_if(kept.begin(), kept.end(), [&](std::size_t i) { return ownerOf[i] == owner; }));
    }
  }
  return kept;
}

// Stores beyond the caps, owners of many sizes in random order (ties at every level
// included), trimmed in one pass, keep exactly what trimming one entry at a time keeps.
TEST(trimKnownHostsToCaps, keepsWhatTrimmingOneEntryAtATimeKeeps) {
  // The fixed seed repeats the same stores on each run with one standard library; the distribution
  // and the shuffle may give other results with another.
  std::mt19937 random(20261229);
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    // About 2,600 entries, a quarter beyond the caps: few owners with many, or many with few.
    const int ownerCount = round % 2 == 0 ? 40 : 20;
    // Sizes run from 1 to 130 for 40 owners and from 1 to 260 for 20, about 2,600 entries on
    // average. With 40 owners none can reach the 256 hosts allowed per contributor, so for hosts
    // only the total matters there.
    std::uniform_int_distribution<int> ownerSize(1, 2 * 2600 / ownerCount);
    std::vector<int> ownerOf;
    for (int o = 0; o < ownerCount; ++o) {
      for (int n = ownerSize(random); n > 0; --n) ownerOf.push_back(o);
    }
    // Mixes the ages of the owners' entries; unshuffled, each owner would be one block and ties
    // would go to the lowest number.
    std::shuffle(ownerOf.begin(), ownerOf.end(), random);
    // Owner 0 stands for pins and hosts without one.
    auto ownerName = [](int o) { return o == 0 ? std::string() : "u" + std::to_string(o); };
    knownHostsStore store;
    // Pins and hosts share one list of owners, and the names carry the position, so the positions
    // the model keeps can be turned back into names.
    for (std::size_t i = 0; i < ownerOf.size(); ++i) {
      addPin(store, ownerName(ownerOf[i]), hostName("p", i));
      addHost(store, hostName("g", i), ownerOf[i] == 0 ? std::nullopt : std::optional<std::string>(ownerName(ownerOf[i])));
    }
    trimKnownHostsToCaps(store);

    std::vector<std::string> pins, hosts;
    for (std::size_t i : keptOneAtATime(ownerOf, maxKnownHostPins, maxPinsPerUser)) {
      pins.push_back(pin(ownerName(ownerOf[i]), hostName("p", i)));
    }
    for (std::size_t i : keptOneAtATime(ownerOf, maxGlobalHosts, maxGlobalHostsPerUser)) {
      hosts.push_back(hostName("g", i));
    }
    // Comparing whole lists checks the order of the surviving entries too, not just which ones
    // survive.
    EXPECT_EQ(store.PinsOrder, pins);
    EXPECT_EQ(store.GlobalOrder, hosts);
    expectInvariants(store);
  }
}

}  // namespace
}  // namespace tesslin
