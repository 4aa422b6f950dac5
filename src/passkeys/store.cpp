#include "passkeys/store.h"

#include <boost/json.hpp>

#include <algorithm>
#include <ctime>
#include <memory>
#include <mutex>

#include "base/crypto.h"
#include "base/jsontext.h"
#include "base/text.h"
#include "knownhosts/store.h"
#include "passkeys/detail/store.h"

namespace tesslin {
namespace {

constexpr std::string_view skKeyType = "sk-ecdsa-sha2-nistp256@openssh.com";
constexpr std::size_t maxCredentialIDBytes = 1024;
constexpr std::size_t maxRPIDBytes = 253;
constexpr std::size_t maxPublicKeyBytes = 1024;
constexpr std::size_t maxOwnerBytes = 256;

bool validCredentialID(std::string_view id) {
  return !id.empty() && id.size() <= maxCredentialIDBytes &&
         base64Decode(id, base64Alphabet::url, base64Padding::forbidden).has_value();
}

// A host name as WebAuthn takes it for an RP id: letters, digits, '-' and '.'.
bool validRPID(std::string_view id) {
  if (id.empty() || id.size() > maxRPIDBytes) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
  });
}

bool validPublicKey(std::string_view key) {
  if (key.size() > maxPublicKeyBytes || key.substr(0, skKeyType.size()) != skKeyType) return false;
  if (key.size() <= skKeyType.size() + 1 || key[skKeyType.size()] != ' ') return false;
  return base64Decode(key.substr(skKeyType.size() + 1), base64Alphabet::standard, base64Padding::required)
      .has_value();
}

bool validCreated(std::string_view text) {
  // YYYY-MM-DDTHH:MM:SSZ
  if (text.size() != 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
      text[16] != ':' || text[19] != 'Z') {
    return false;
  }
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18}) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  return true;
}

std::string recordProblem(const passkeyRecord& record) {
  if (!validPasskeyName(record.Name)) return "invalid passkey name " + quoteText(record.Name);
  if (!validCredentialID(record.CredentialID)) return "invalid credential id";
  if (!validRPID(record.RPID)) return "invalid relying party id " + quoteText(record.RPID);
  if (!validPublicKey(record.PublicKey)) return "invalid public key";
  if (!validCreated(record.Created)) return "invalid creation time " + quoteText(record.Created);
  return {};
}

std::string nowUTC() {
  std::time_t now = std::time(nullptr);
  std::tm parts{};
  ::gmtime_r(&now, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

std::string normalizedOwner(std::string_view owner) { return std::string(trimSpace(owner)); }

std::size_t totalPasskeys(const passkeyStore& store) {
  std::size_t total = 0;
  for (const auto& [owner, keys] : store.Users) total += keys.size();
  return total;
}

result<std::string> stringMember(const boost::json::object& object, std::string_view name) {
  const auto* value = object.if_contains(name);
  if (value == nullptr || !value->is_string()) return error("json: " + std::string(name) + ": want a string");
  return std::string(value->get_string().data(), value->get_string().size());
}

}  // namespace

std::string passkeysPath(std::string_view panelRoot) {
  return parentDirectory(knownHostsPath(panelRoot)) + "/passkeys.json";
}

bool validPasskeyName(std::string_view name) {
  if (name.empty() || name.size() > maxPasskeyNameBytes) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-' || c == '@' || c == '+';
  });
}

result<passkeyRecord> addPasskey(passkeyStore& store, std::string_view ownerText, passkeyRecord record) {
  const std::string owner = normalizedOwner(ownerText);
  if (owner.empty() || owner.size() > maxOwnerBytes) return error("passkeys need a panel user");
  auto& keys = store.Users[owner];
  auto refuse = [&](std::string text) -> error {
    if (keys.empty()) store.Users.erase(owner);
    return error(std::move(text));
  };
  auto taken = [&keys](std::string_view name) {
    return std::any_of(keys.begin(), keys.end(), [&](const passkeyRecord& r) { return r.Name == name; });
  };
  if (record.Name.empty()) {
    for (int n = 1; record.Name.empty(); ++n) {
      std::string candidate = "passkey-" + std::to_string(n);
      if (!taken(candidate)) record.Name = std::move(candidate);
    }
  }
  if (record.Created.empty()) record.Created = nowUTC();
  if (std::string problem = recordProblem(record); !problem.empty()) return refuse(problem);
  if (taken(record.Name)) return refuse("a passkey named " + record.Name + " exists already");
  if (std::any_of(keys.begin(), keys.end(), [&](const passkeyRecord& r) { return r.CredentialID == record.CredentialID; })) {
    return refuse("this passkey is registered already");
  }
  if (keys.size() >= maxPasskeysPerUser) {
    return refuse("too many passkeys (at most " + std::to_string(maxPasskeysPerUser) +
                  "): remove one with passkey remove NAME");
  }
  if (totalPasskeys(store) >= maxPasskeys) return refuse("the service holds as many passkeys as it can");
  keys.push_back(record);
  return record;
}

bool removePasskey(passkeyStore& store, std::string_view ownerText, std::string_view name) {
  auto found = store.Users.find(normalizedOwner(ownerText));
  if (found == store.Users.end()) return false;
  auto& keys = found->second;
  const auto before = keys.size();
  std::erase_if(keys, [&](const passkeyRecord& r) { return r.Name == name; });
  const bool removed = keys.size() != before;
  if (keys.empty()) store.Users.erase(found);
  return removed;
}

std::vector<passkeyRecord> passkeysOf(const passkeyStore& store, std::string_view owner) {
  auto found = store.Users.find(normalizedOwner(owner));
  if (found == store.Users.end()) return {};
  return found->second;
}

// ---- The file's format ------------------------------------------------------------------

result<passkeyStore> decodePasskeys(std::string_view bytes) {
  passkeyStore store;
  if (bytes.empty()) return store;
  boost::json::parse_options options;
  options.max_depth = 16;
  boost::system::error_code code;
  boost::json::value document = boost::json::parse(bytes, code, {}, options);
  if (code) return error("json: " + code.message());
  if (!document.is_object()) return error("json: document: want an object");
  const auto* users = document.get_object().if_contains("users");
  if (users == nullptr || users->is_null()) return store;
  if (!users->is_object()) return error("json: users: want an object");
  std::size_t total = 0;
  for (const auto& member : users->get_object()) {
    std::string owner(member.key().data(), member.key().size());
    if (owner.empty() || owner.size() > maxOwnerBytes || owner != trimSpace(owner)) {
      return error("json: users: invalid user id " + quoteText(owner));
    }
    if (!member.value().is_array()) return error("json: users: want an array of passkeys");
    const auto& list = member.value().get_array();
    if (list.size() > maxPasskeysPerUser) return error("user " + quoteText(owner) + " has more passkeys than allowed");
    if (list.empty()) continue;
    std::vector<passkeyRecord> keys;
    for (const auto& element : list) {
      if (!element.is_object()) return error("json: users: want passkey objects");
      const auto& object = element.get_object();
      passkeyRecord record;
      for (auto [target, name] : {std::pair{&record.Name, "name"}, {&record.CredentialID, "credentialId"},
                                  {&record.RPID, "rpId"}, {&record.PublicKey, "publicKey"},
                                  {&record.Created, "created"}}) {
        auto text = stringMember(object, name);
        if (!text) return text.err();
        *target = std::move(*text);
      }
      if (std::string problem = recordProblem(record); !problem.empty()) {
        return error("user " + quoteText(owner) + ": " + problem);
      }
      for (const auto& earlier : keys) {
        if (earlier.Name == record.Name) return error("user " + quoteText(owner) + ": passkey name " + record.Name + " twice");
      }
      keys.push_back(std::move(record));
    }
    total += keys.size();
    if (total > maxPasskeys) return error("more passkeys than the service holds");
    store.Users[owner] = std::move(keys);
  }
  return store;
}

std::string encodePasskeys(const passkeyStore& store) {
  std::string out = "{\n  \"users\": {";
  bool firstUser = true;
  for (const auto& [owner, keys] : store.Users) {
    if (keys.empty()) continue;
    out.append(firstUser ? "\n    " : ",\n    ");
    firstUser = false;
    appendJsonString(out, owner);
    out.append(": [");
    for (std::size_t i = 0; i < keys.size(); ++i) {
      const auto& key = keys[i];
      out.append(i == 0 ? "\n      {" : ",\n      {");
      auto member = [&out](std::string_view name, std::string_view value, bool last) {
        out.append("\n        \"").append(name).append("\": ");
        appendJsonString(out, value);
        if (!last) out.push_back(',');
      };
      member("name", key.Name, false);
      member("credentialId", key.CredentialID, false);
      member("rpId", key.RPID, false);
      member("publicKey", key.PublicKey, false);
      member("created", key.Created, true);
      out.append("\n      }");
    }
    out.append("\n    ]");
  }
  out.append(firstUser ? "}\n}\n" : "\n  }\n}\n");
  return out;
}

// ---- The file --------------------------------------------------------------------------

passkeysFile& passkeysFile::at(const std::string& path) {
  static std::mutex registryMu;
  static std::map<std::string, std::unique_ptr<passkeysFile>, std::less<>> files;
  std::lock_guard lock(registryMu);
  auto& file = files[path];
  if (!file) file = std::make_unique<passkeysFile>(path);
  return *file;
}

passkeysFile::passkeysFile(std::string path)
    : trustedStoreFile(std::move(path), {"passkey store", "passkeys", &decodePasskeys, &encodePasskeys}) {}

}  // namespace tesslin
