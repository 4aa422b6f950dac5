#include "knownhosts/hostkeysadmin.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "base/text.h"
#include "knownhosts/detail/pinkey.h"
#include "knownhosts/detail/store.h"

namespace tesslin {
namespace {

// A field of a listing line: as it is when nothing in it needs an escape (quoteText's
// rule: no control character, C1 included, no bidirectional override or other invisible
// formatting character, no quote or backslash, valid UTF-8) and it holds no blank;
// quoted otherwise, so that what an operator reads is what is stored.
std::string field(std::string_view text) {
  const bool plain = !text.empty() && text.find(' ') == std::string_view::npos &&
                     quoteText(text) == "\"" + std::string(text) + "\"";
  return plain ? std::string(text) : quoteText(text);
}

std::string parentFolder(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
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

std::optional<error> refuseAnotherUserThanTheStoreOwner(const std::string& storePath) {
  struct stat info {};
  std::string folder = parentFolder(storePath);
  if (::stat(folder.c_str(), &info) != 0) {
    folder = parentFolder(folder);
    if (::stat(folder.c_str(), &info) != 0) return std::nullopt;
  }
  if (info.st_uid == ::geteuid()) return std::nullopt;
  std::string owner = "uid " + std::to_string(info.st_uid);
  std::string hint = "that user";
  if (const passwd* entry = ::getpwuid(info.st_uid); entry != nullptr && entry->pw_name != nullptr) {
    owner = "user " + std::string(entry->pw_name) + " (" + owner + ")";
    hint += " (for example: sudo -u " + std::string(entry->pw_name) + " tesslin-hostkeys ...)";
  }
  return error(folder + " belongs to " + owner + ", not to the user running this (uid " +
               std::to_string(::geteuid()) + "); run it as " + hint);
}

forgottenHost forgetHostPins(knownHostsStore& store, const std::string& host,
                             const std::optional<std::string>& owner) {
  forgottenHost forgotten;
  auto matches = [&](const std::string& key) {
    return pinHost(key) == host && (!owner || pinOwner(key) == normalizeOwnerID(*owner));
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

forgottenHost forgettableHostPins(const knownHostsStore& store, const std::string& host,
                                  const std::optional<std::string>& owner) {
  knownHostsStore copy = cloneKnownHostsStore(store);
  return forgetHostPins(copy, host, owner);
}

}  // namespace tesslin
