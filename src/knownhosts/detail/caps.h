#pragma once
#include <cstddef>
#include <map>
#include <string>
#include <string_view>

#include "knownhosts/store.h"

namespace tesslin {

inline constexpr std::size_t maxKnownHostPins = 2048;
inline constexpr std::size_t maxPinsPerUser = 64;
inline constexpr std::size_t maxGlobalHosts = 2048;
inline constexpr std::size_t maxGlobalHostsPerUser = 256;
inline constexpr std::size_t maxFingerprintsPerHost = 16;

// Pins per owner (pinOwner of each key of PinsOrder).
std::map<std::string, std::size_t> countPinsPerUser(const knownHostsStore& store);
std::size_t countUserPins(const knownHostsStore& store, std::string_view owner);

// Hosts per contributor ("" for a host without one), walking GlobalOrder.
std::map<std::string, std::size_t> countGlobalHostsPerContributor(const knownHostsStore& store);
std::size_t countUserGlobalHosts(const knownHostsStore& store, std::string_view owner);

// Removes the contributor's oldest host from GlobalOrder, Global and GlobalContrib.
bool evictOldestGlobalHostForUser(knownHostsStore& store, std::string_view owner);
// Removes the owner's oldest pin (the owner is compared unchanged).
bool evictOldestPinForUser(knownHostsStore& store, std::string_view owner);
// Removes the oldest pin of the owner with the most pins (ties: whose oldest pin is older).
bool evictOldestOffenderPin(knownHostsStore& store);
// Removes the oldest host of the contributor with the most hosts (ties as for pins).
bool evictOldestOffenderGlobalHost(knownHostsStore& store);

// Brings a loaded store within every cap.
void trimKnownHostsToCaps(knownHostsStore& store);

// Pins `fingerprint` under `pinKey` for `owner`, evicting the owner's own oldest pin at its
// cap first and then the oldest offender's at the overall cap.
void recordPin(knownHostsStore& store, std::string_view owner, const std::string& pinKey,
               const std::string& fingerprint);

// Appends `fingerprint` to a known host's list (keeping the 16 newest), or adds a new host
// contributed by `owner` under the per-contributor and overall host caps.
void recordGlobalFingerprint(knownHostsStore& store, const std::string& host, const std::string& fingerprint,
                             std::string_view owner);

}  // namespace tesslin
