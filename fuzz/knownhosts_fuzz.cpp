// The host-key file.
// Invariants: whatever the reader accepts, the writer's bytes read back to the same store
// and are written again byte for byte; a loaded file (normalised and capped) has order
// lists that hold each key exactly once, contributors only for known hosts, every cap
// respected, only entries the file had, and reads back from its own written form unchanged.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <set>
#include <string>

#include "fuzz_check.h"
#include "knownhosts/detail/caps.h"
#include "knownhosts/detail/store.h"
#include "knownhosts/detail/storefile.h"
#include "knownhosts/store.h"
#include "knownhosts/storefile.h"

using namespace tesslin;

namespace {

template <class Map>
void checkOrder(const std::vector<std::string>& order, const Map& map, std::string_view what) {
  FUZZ_CHECK(order.size() == map.size(), std::string(what) + " order length differs from its map");
  std::set<std::string> seen;
  for (const auto& key : order) {
    FUZZ_CHECK(map.contains(key), std::string(what) + " order names an unknown key " + fuzz::q(key));
    FUZZ_CHECK(seen.insert(key).second, std::string(what) + " order repeats " + fuzz::q(key));
  }
}

void roundTrip(const knownHostsStore& store, std::string_view from) {
  std::string bytes = encodeKnownHosts(store);
  auto again = decodeKnownHosts(bytes);
  FUZZ_CHECK(again.ok(), "written form refused: " + (again ? std::string() : again.err().message()) + " for " +
                             fuzz::q(from));
  FUZZ_CHECK(*again == store, "written form reads back differently: " + fuzz::q(bytes) + " from " + fuzz::q(from));
  FUZZ_CHECK(encodeKnownHosts(*again) == bytes, "written twice differently from " + fuzz::q(from));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto decoded = decodeKnownHosts(bytes);
  if (!decoded) return 0;
  for (const auto& [key, value] : decoded->Pins) {
    FUZZ_CHECK(fuzz::isValidUtf8(key) && fuzz::isValidUtf8(value), "invalid UTF-8 in a pin " + fuzz::q(key));
  }
  roundTrip(*decoded, bytes);

  // A private folder: the store refuses one that others may write, like /dev/shm.
  static const std::string path = [] {
    std::string dir = fuzz::scratchFile("-knownhosts");
    ::mkdir(dir.c_str(), 0700);
    return dir + "/ssh_known_hosts.json";
  }();
  fuzz::writeScratch(path, bytes);
  auto loaded = loadKnownHosts(path);
  FUZZ_CHECK(loaded.ok(), "decoded but not loaded: " + (loaded ? std::string() : loaded.err().message()));
  const knownHostsStore& store = *loaded;
  checkOrder(store.PinsOrder, store.Pins, "pins");
  checkOrder(store.GlobalOrder, store.Global, "global");
  for (const auto& [host, owner] : store.GlobalContrib) {
    FUZZ_CHECK(store.Global.contains(host), "contributor for an unknown host " + fuzz::q(host));
  }
  for (const auto& [key, value] : store.Pins) {
    auto original = decoded->Pins.find(key);
    FUZZ_CHECK(original != decoded->Pins.end() && original->second == value, "pin not in the file " + fuzz::q(key));
  }
  FUZZ_CHECK(store.Pins.size() <= maxKnownHostPins, "too many pins");
  FUZZ_CHECK(store.Global.size() <= maxGlobalHosts, "too many hosts");
  for (const auto& [owner, count] : countPinsPerUser(store)) {
    FUZZ_CHECK(count <= maxPinsPerUser, "too many pins for " + fuzz::q(owner));
  }
  for (const auto& [owner, count] : countGlobalHostsPerContributor(store)) {
    FUZZ_CHECK(count <= maxGlobalHostsPerUser, "too many hosts for " + fuzz::q(owner));
  }
  for (const auto& [host, fingerprints] : store.Global) {
    FUZZ_CHECK(fingerprints.size() <= maxFingerprintsPerHost, "too many fingerprints for " + fuzz::q(host));
  }
  roundTrip(store, bytes);

  // Loading is settled: the loaded store's own file loads to the same store.
  fuzz::writeScratch(path, encodeKnownHosts(store));
  auto reloaded = loadKnownHosts(path);
  FUZZ_CHECK(reloaded.ok() && *reloaded == store, "loading the loaded store's file changes it, from " + fuzz::q(bytes));
  return 0;
}
