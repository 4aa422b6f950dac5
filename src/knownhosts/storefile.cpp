#include "knownhosts/storefile.h"

#include <map>
#include <memory>
#include <mutex>

#include "knownhosts/detail/caps.h"
#include "knownhosts/detail/store.h"
#include "knownhosts/detail/storefile.h"

namespace tesslin {
namespace {

// The file's bytes as the store they hold: decoded, normalised and within the caps.
result<knownHostsStore> readKnownHostsBytes(std::string_view bytes) {
  auto decoded = decodeKnownHosts(bytes);
  if (!decoded) return decoded.err();
  knownHostsStore& store = *decoded;
  std::erase_if(store.GlobalContrib, [&](const auto& entry) { return !store.Global.contains(entry.first); });
  store.PinsOrder = normalizeKnownHostsOrder(store.PinsOrder, keySet(store.Pins));
  store.GlobalOrder = normalizeKnownHostsOrder(store.GlobalOrder, keySet(store.Global));
  trimKnownHostsToCaps(store);
  return decoded;
}

constexpr trustedStoreFormat<knownHostsStore> knownHostsFormat{
    "known-hosts store", "host keys", &readKnownHostsBytes, &encodeKnownHosts, maxKnownHostsFileBytes};

}  // namespace

result<knownHostsStore> loadKnownHosts(const std::string& path) {
  auto content = readTrustedFile(path, maxKnownHostsFileBytes);
  if (!content) return content.err();
  auto store = readKnownHostsBytes(content->bytes.value_or(std::string()));
  if (!store) return error::wrap(path, store.err());
  return store;
}

result<int64_t> saveKnownHosts(const std::string& path, const knownHostsStore& store) {
  const std::string bytes = encodeKnownHosts(store);
  auto written = writeTrustedFile(path, bytes);
  if (!written) return written.err();
  return static_cast<int64_t>(bytes.size());
}

knownHostsFile& knownHostsFile::at(const std::string& path) {
  static std::mutex registryMu;
  static std::map<std::string, std::unique_ptr<knownHostsFile>, std::less<>> files;
  std::lock_guard lock(registryMu);
  auto& file = files[path];
  if (!file) file = std::make_unique<knownHostsFile>(path);
  return *file;
}

knownHostsFile::knownHostsFile(std::string path) : trustedStoreFile(std::move(path), knownHostsFormat) {}

}  // namespace tesslin
