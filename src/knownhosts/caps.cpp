#include "knownhosts/detail/caps.h"

#include "base/text.h"

#include "knownhosts/detail/pinkey.h"

#include <algorithm>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

namespace tesslin {
namespace {

std::string_view contributorOf(const knownHostsStore& store, const std::string& host) {
  auto found = store.GlobalContrib.find(host);
  return found == store.GlobalContrib.end() ? std::string_view() : std::string_view(found->second);
}

// Removes the host at GlobalOrder[index] from all three places.
void removeGlobalHostAt(knownHostsStore& store, size_t index) {
  std::string host = std::move(store.GlobalOrder[index]);
  store.GlobalOrder.erase(store.GlobalOrder.begin() + static_cast<std::ptrdiff_t>(index));
  store.Global.erase(host);
  store.GlobalContrib.erase(host);
}

// The owner with the highest count; a strictly greater count replaces the candidate while
// walking oldest first, so ties go to the owner whose oldest entry comes first.
template <class OwnerOf>
std::optional<std::string> oldestOffender(const std::vector<std::string>& order,
                                          const std::map<std::string, std::size_t>& counts, OwnerOf ownerOf) {
  long long best = -1;
  std::optional<std::string> candidate;
  for (const auto& entry : order) {
    std::string_view owner = ownerOf(entry);
    auto count = counts.find(std::string(owner));
    long long n = count == counts.end() ? 0 : static_cast<long long>(count->second);
    if (n > best) {
      best = n;
      candidate = std::string(owner);
    }
  }
  if (best <= 0) return std::nullopt;
  return candidate;
}

// Which entries of `order` (oldest first) a store keeps within `totalCap` entries and
// `ownerCap` per owner, in one pass: the same entries as taking, one at a time while over
// the total, the oldest entry of the owner with the most (ties: the owner whose oldest
// remaining entry comes first), and then each owner's oldest beyond its cap. Taking them
// one at a time, with a count of every owner for each, costs quadratic time: a store file
// grown far beyond its caps stalled every host-key check.
template <class OwnerOf>
std::vector<bool> entriesWithinCaps(const std::vector<std::string>& order, std::size_t totalCap,
                                    std::size_t ownerCap, OwnerOf ownerOf) {
  struct ownerEntries {
    std::vector<std::size_t> at;  // positions in `order`, oldest first
    std::size_t keep = 0;
  };
  std::map<std::string_view, ownerEntries> owners;
  for (std::size_t i = 0; i < order.size(); ++i) owners[ownerOf(order[i])].at.push_back(i);
  for (auto& [owner, entries] : owners) entries.keep = entries.at.size();

  if (order.size() > totalCap) {
    const std::size_t excess = order.size() - totalCap;
    // Taking from the largest owners lowers them to a common level: the lowest level whose
    // cut is not beyond the excess, and what remains of the excess comes from owners at
    // that level, one each, those whose oldest remaining entry comes first.
    std::vector<std::size_t> sizes;
    for (const auto& [owner, entries] : owners) sizes.push_back(entries.at.size());
    std::sort(sizes.begin(), sizes.end(), std::greater<>());
    auto cutAt = [&](std::size_t level) {
      std::size_t cut = 0;
      for (std::size_t size : sizes) {
        if (size <= level) break;
        cut += size - level;
      }
      return cut;
    };
    std::size_t low = 0, high = sizes.front();  // cutAt(high) == 0 <= excess
    while (low < high) {
      const std::size_t middle = low + (high - low) / 2;
      if (cutAt(middle) <= excess) {
        high = middle;
      } else {
        low = middle + 1;
      }
    }
    const std::size_t level = low;
    std::size_t remaining = excess - cutAt(level);
    std::vector<std::pair<std::size_t, ownerEntries*>> atLevel;
    for (auto& [owner, entries] : owners) {
      if (entries.at.size() > level) entries.keep = level;
      if (level > 0 && entries.at.size() >= level) {
        atLevel.emplace_back(entries.at[entries.at.size() - level], &entries);
      }
    }
    std::sort(atLevel.begin(), atLevel.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (std::size_t i = 0; i < remaining && i < atLevel.size(); ++i) --atLevel[i].second->keep;
  }

  std::vector<bool> kept(order.size(), false);
  for (auto& [owner, entries] : owners) {
    const std::size_t keep = std::min(entries.keep, ownerCap);
    for (std::size_t i = entries.at.size() - keep; i < entries.at.size(); ++i) kept[entries.at[i]] = true;
  }
  return kept;
}

}  // namespace

std::map<std::string, std::size_t> countPinsPerUser(const knownHostsStore& store) {
  std::map<std::string, std::size_t> counts;
  for (const auto& key : store.PinsOrder) ++counts[std::string(pinOwner(key))];
  return counts;
}

std::size_t countUserPins(const knownHostsStore& store, std::string_view owner) {
  return static_cast<std::size_t>(std::count_if(store.PinsOrder.begin(), store.PinsOrder.end(),
                                                [&](const std::string& key) { return pinOwner(key) == owner; }));
}

std::map<std::string, std::size_t> countGlobalHostsPerContributor(const knownHostsStore& store) {
  std::map<std::string, std::size_t> counts;
  for (const auto& host : store.GlobalOrder) ++counts[std::string(contributorOf(store, host))];
  return counts;
}

std::size_t countUserGlobalHosts(const knownHostsStore& store, std::string_view owner) {
  return static_cast<std::size_t>(
      std::count_if(store.GlobalOrder.begin(), store.GlobalOrder.end(),
                    [&](const std::string& host) { return contributorOf(store, host) == owner; }));
}

bool evictOldestGlobalHostForUser(knownHostsStore& store, std::string_view owner) {
  for (size_t i = 0; i < store.GlobalOrder.size(); ++i) {
    if (contributorOf(store, store.GlobalOrder[i]) == owner) {
      removeGlobalHostAt(store, i);
      return true;
    }
  }
  return false;
}

bool evictOldestPinForUser(knownHostsStore& store, std::string_view owner) {
  for (size_t i = 0; i < store.PinsOrder.size(); ++i) {
    if (pinOwner(store.PinsOrder[i]) == owner) {
      std::string key = std::move(store.PinsOrder[i]);
      store.PinsOrder.erase(store.PinsOrder.begin() + static_cast<std::ptrdiff_t>(i));
      store.Pins.erase(key);
      return true;
    }
  }
  return false;
}

bool evictOldestOffenderPin(knownHostsStore& store) {
  auto offender = oldestOffender(store.PinsOrder, countPinsPerUser(store),
                                 [](const std::string& key) { return pinOwner(key); });
  if (!offender) return false;
  return evictOldestPinForUser(store, *offender);
}

bool evictOldestOffenderGlobalHost(knownHostsStore& store) {
  auto offender = oldestOffender(store.GlobalOrder, countGlobalHostsPerContributor(store),
                                 [&](const std::string& host) { return contributorOf(store, host); });
  if (!offender) return false;
  return evictOldestGlobalHostForUser(store, *offender);
}

void trimKnownHostsToCaps(knownHostsStore& store) {
  {
    const std::vector<bool> kept = entriesWithinCaps(store.PinsOrder, maxKnownHostPins, maxPinsPerUser,
                                                     [](const std::string& key) { return pinOwner(key); });
    std::vector<std::string> order;
    for (std::size_t i = 0; i < store.PinsOrder.size(); ++i) {
      if (kept[i]) {
        order.push_back(std::move(store.PinsOrder[i]));
      } else {
        store.Pins.erase(store.PinsOrder[i]);
      }
    }
    store.PinsOrder = std::move(order);
  }
  {
    // The contributors' texts stay where they are until the hosts have been sorted out.
    const std::vector<bool> kept =
        entriesWithinCaps(store.GlobalOrder, maxGlobalHosts, maxGlobalHostsPerUser,
                          [&](const std::string& host) { return contributorOf(store, host); });
    std::vector<std::string> order;
    std::vector<std::string> dropped;
    for (std::size_t i = 0; i < store.GlobalOrder.size(); ++i) {
      if (kept[i]) {
        order.push_back(std::move(store.GlobalOrder[i]));
      } else {
        dropped.push_back(std::move(store.GlobalOrder[i]));
      }
    }
    for (const auto& host : dropped) {
      store.Global.erase(host);
      store.GlobalContrib.erase(host);
    }
    store.GlobalOrder = std::move(order);
  }
  for (auto& [host, fingerprints] : store.Global) {
    if (fingerprints.size() > maxFingerprintsPerHost) {
      fingerprints.erase(fingerprints.begin(),
                         fingerprints.end() - static_cast<std::ptrdiff_t>(maxFingerprintsPerHost));
    }
  }
}

void recordPin(knownHostsStore& store, std::string_view owner, const std::string& pinKey,
               const std::string& fingerprint) {
  if (auto existing = store.Pins.find(pinKey); existing != store.Pins.end()) {
    existing->second = fingerprint;
    return;
  }
  std::string normalized = normalizeOwnerID(owner);
  // The owner's own cap first, so that an owner at its cap never costs anybody else a pin.
  while (countUserPins(store, normalized) >= maxPinsPerUser) {
    if (!evictOldestPinForUser(store, normalized)) break;
  }
  while (store.Pins.size() >= maxKnownHostPins) {
    if (!evictOldestOffenderPin(store)) break;
  }
  store.PinsOrder.push_back(pinKey);
  store.Pins[pinKey] = fingerprint;
}

void recordGlobalFingerprint(knownHostsStore& store, const std::string& host, const std::string& fingerprint,
                             std::string_view owner) {
  if (auto existing = store.Global.find(host); existing != store.Global.end()) {
    std::vector<std::string>& list = existing->second;
    if (list.size() >= maxFingerprintsPerHost) {
      list.erase(list.begin(), list.end() - static_cast<std::ptrdiff_t>(maxFingerprintsPerHost - 1));
    }
    list.push_back(fingerprint);
    return;
  }
  std::string normalized = normalizeOwnerID(owner);
  while (countUserGlobalHosts(store, normalized) >= maxGlobalHostsPerUser) {
    if (!evictOldestGlobalHostForUser(store, normalized)) break;
  }
  while (store.Global.size() >= maxGlobalHosts) {
    if (!evictOldestOffenderGlobalHost(store)) break;
  }
  store.GlobalOrder.push_back(host);
  store.Global[host] = {fingerprint};
  store.GlobalContrib[host] = normalized;
}

}  // namespace tesslin
