#include "knownhosts/hostkeysadmin.h"

#include <algorithm>

#include "base/text.h"
#include "knownhosts/detail/pinkey.h"

namespace tesslin {
namespace {

std::string field(std::string_view text) {
  bool plain = !text.empty() && std::none_of(text.begin(), text.end(), [](char c) {
    auto byte = static_cast<unsigned char>(c);
    return byte <= 0x20 || byte == 0x7f || c == '"' || c == '\\';
  });
  return plain ? std::string(text) : quoteText(text);
}

}  // namespace

std::string hostArgument(std::string_view typed) {
  std::string host = normalizeHost(typed);
  if (host.empty()) return host;
  if (host.front() == '[') {
    return host.find("]:") == std::string::npos ? host + ":22" : host;
  }
  auto colons = std::count(host.begin(), host.end(), ':');
  if (colons == 0) return host + ":22";
  if (colons > 1) return "[" + host + "]:22";  // a bare IPv6 address
  return host;
}

std::string describeKnownHosts(const knownHostsStore& store, const std::optional<std::string>& host) {
  std::string out = "# pins, oldest first: owner, host, pinned key\n";
  for (const auto& key : store.PinsOrder) {
    if (host && pinHost(key) != *host) continue;
    auto pinned = store.Pins.find(key);
    if (pinned == store.Pins.end()) continue;
    out += field(pinOwner(key)) + "\t" + field(pinHost(key)) + "\t" + field(pinned->second) + "\n";
  }
  out += "# host records, oldest first: host, first recorded by, keys it has shown (oldest first)\n";
  for (const auto& name : store.GlobalOrder) {
    if (host && name != *host) continue;
    auto shown = store.Global.find(name);
    if (shown == store.Global.end()) continue;
    auto contributor = store.GlobalContrib.find(name);
    std::string keys;
    for (const auto& fingerprint : shown->second) keys += (keys.empty() ? "" : ",") + field(fingerprint);
    out += field(name) + "\t" + field(contributor == store.GlobalContrib.end() ? "" : contributor->second) + "\t" +
           (keys.empty() ? "-" : keys) + "\n";
  }
  return out;
}

forgottenHost forgetHostPins(knownHostsStore& store, const std::string& host,
                             const std::optional<std::string>& owner) {
  forgottenHost forgotten;
  auto matches = [&](const std::string& key) {
    return pinHost(key) == host && (!owner || pinOwner(key) == normalizeOwner(*owner));
  };
  forgotten.pins = std::erase_if(store.PinsOrder, matches);
  std::erase_if(store.Pins, [&](const auto& entry) { return matches(entry.first); });
  if (store.Global.erase(host) > 0) {
    forgotten.record = true;
    store.GlobalContrib.erase(host);
    std::erase(store.GlobalOrder, host);
  }
  return forgotten;
}

}  // namespace tesslin
