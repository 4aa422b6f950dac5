#pragma once
// The store's encoding and order helpers: for the store file and the caps of this folder, and
// their tests and fuzzers.
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "knownhosts/store.h"

namespace tesslin {

// Decodes the file's bytes (the reading rules, without normalisation or caps).
// An empty input is an empty store. Pure.
result<knownHostsStore> decodeKnownHosts(std::string_view bytes);

// Encodes a store byte for byte in the file's format. Pure.
std::string encodeKnownHosts(const knownHostsStore& store);

// The keys of a map.
template <class Value>
std::set<std::string> keySet(const std::map<std::string, Value>& map) {
  std::set<std::string> keys;
  for (const auto& entry : map) keys.insert(keys.end(), entry.first);
  return keys;
}

// Keeps the first occurrence of each listed key, drops unknown entries, and appends the
// keys the list missed in byte order.
std::vector<std::string> normalizeKnownHostsOrder(const std::vector<std::string>& order,
                                                  const std::set<std::string>& keys);

// An independent deep copy.
knownHostsStore cloneKnownHostsStore(const knownHostsStore& store);

}  // namespace tesslin
