#include "knownhosts/detail/caps.h"

#include "knownhosts/detail/pinkey.h"

#include <algorithm>
#include <optional>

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
  while (store.Pins.size() > maxKnownHostPins) {
    if (!evictOldestOffenderPin(store)) break;
  }
  for (const auto& [owner, initial] : countPinsPerUser(store)) {
    for (std::size_t count = initial; count > maxPinsPerUser; --count) {
      if (!evictOldestPinForUser(store, owner)) break;
    }
  }
  while (store.Global.size() > maxGlobalHosts) {
    if (!evictOldestOffenderGlobalHost(store)) break;
  }
  for (const auto& [contributor, initial] : countGlobalHostsPerContributor(store)) {
    for (std::size_t count = initial; count > maxGlobalHostsPerUser; --count) {
      if (!evictOldestGlobalHostForUser(store, contributor)) break;
    }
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
  std::string normalized = normalizeOwner(owner);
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
  std::string normalized = normalizeOwner(owner);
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
