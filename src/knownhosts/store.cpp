#include "knownhosts/store.h"

#include "base/jsontext.h"
#include "base/text.h"
#include "knownhosts/detail/store.h"

#include <boost/json.hpp>

namespace tesslin {
namespace {

// Lexical cleaning: repeated separators and "." removed, ".." resolved against the
// element before it, no trailing separator; "" becomes ".".
std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  for (std::string_view part : splitAll(path, '/')) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.push_back('/');
    out.append(parts[i]);
  }
  return out.empty() ? "." : out;
}

// ---- Decoding ------------------------------------------------------------------------

std::string kindName(const boost::json::value& value) {
  switch (value.kind()) {
    case boost::json::kind::null: return "null";
    case boost::json::kind::bool_: return "bool";
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_: return "number";
    case boost::json::kind::string: return "string";
    case boost::json::kind::array: return "array";
    case boost::json::kind::object: return "object";
  }
  return "value";
}

error wrongType(const boost::json::value& value, std::string_view expected, std::string_view where) {
  return error("json: " + std::string(where) + ": want " + std::string(expected) + ", got " + kindName(value));
}

// A string, or "" for null.
result<std::string> decodeString(const boost::json::value& value, std::string_view where) {
  if (value.is_null()) return std::string();
  if (!value.is_string()) return wrongType(value, "a string", where);
  const auto& text = value.get_string();
  return repairUtf8(std::string_view(text.data(), text.size()));
}

// A list of strings, or an empty list for null.
result<std::vector<std::string>> decodeStringList(const boost::json::value& value, std::string_view where) {
  std::vector<std::string> list;
  if (value.is_null()) return list;
  if (!value.is_array()) return wrongType(value, "an array of strings", where);
  list.reserve(value.get_array().size());
  for (const auto& element : value.get_array()) {
    auto text = decodeString(element, where);
    if (!text) return text.err();
    list.push_back(std::move(*text));
  }
  return list;
}

// An object of strings, or an empty map for null.
result<std::map<std::string, std::string>> decodeStringMap(const boost::json::value& value, std::string_view where) {
  std::map<std::string, std::string> map;
  if (value.is_null()) return map;
  if (!value.is_object()) return wrongType(value, "an object of strings", where);
  for (const auto& member : value.get_object()) {
    auto text = decodeString(member.value(), where);
    if (!text) return text.err();
    map[repairUtf8(std::string_view(member.key().data(), member.key().size()))] = std::move(*text);
  }
  return map;
}

result<std::map<std::string, std::vector<std::string>>> decodeListMap(const boost::json::value& value,
                                                                       std::string_view where) {
  std::map<std::string, std::vector<std::string>> map;
  if (value.is_null()) return map;
  if (!value.is_object()) return wrongType(value, "an object of string arrays", where);
  for (const auto& member : value.get_object()) {
    auto list = decodeStringList(member.value(), where);
    if (!list) return list.err();
    map[repairUtf8(std::string_view(member.key().data(), member.key().size()))] = std::move(*list);
  }
  return map;
}

// Every member whose name matches `name` without regard to ASCII case must decode (a wrong
// type anywhere makes the document unreadable); the exact name wins, otherwise the last
// matching member.
template <class Decode>
status decodeMember(const boost::json::object& object, std::string_view name, Decode decode) {
  bool haveExact = false;
  for (const auto& member : object) {
    std::string_view key(member.key().data(), member.key().size());
    if (!equalFoldAscii(key, name)) continue;
    bool exact = key == name;
    auto decoded = decode(member.value(), exact || !haveExact);
    if (!decoded) return decoded;
    haveExact = haveExact || exact;
  }
  return {};
}

}  // namespace

// ---- Reading ---------------------------------------------------------------------------

result<knownHostsStore> decodeKnownHosts(std::string_view bytes) {
  knownHostsStore store;
  if (bytes.empty()) return store;
  boost::json::parse_options options;
  // Invalid UTF-8 is replaced rather than refused: the file stays usable after a stray edit.
  options.allow_invalid_utf8 = true;
  options.max_depth = 512;
  boost::json::parser parser({}, options);
  boost::system::error_code code;
  size_t used = parser.write_some(bytes.data(), bytes.size(), code);
  if (!code && used < bytes.size()) code = boost::json::error::extra_data;
  if (code) return error("json: " + code.message() + " at byte " + std::to_string(used));
  boost::json::value document = parser.release();
  if (document.is_null()) return store;
  if (!document.is_object()) return wrongType(document, "an object", "document");
  const boost::json::object& object = document.get_object();

  auto stringMapInto = [](std::map<std::string, std::string>& target, std::string_view where) {
    return [&target, where](const boost::json::value& value, bool keep) -> status {
      auto map = decodeStringMap(value, where);
      if (!map) return map.err();
      if (keep) target = std::move(*map);
      return {};
    };
  };
  auto listInto = [](std::vector<std::string>& target, std::string_view where) {
    return [&target, where](const boost::json::value& value, bool keep) -> status {
      auto list = decodeStringList(value, where);
      if (!list) return list.err();
      if (keep) target = std::move(*list);
      return {};
    };
  };
  auto globalInto = [&store](const boost::json::value& value, bool keep) -> status {
    auto map = decodeListMap(value, "global");
    if (!map) return map.err();
    if (keep) store.Global = std::move(*map);
    return {};
  };

  if (auto s = decodeMember(object, "pins", stringMapInto(store.Pins, "pins")); !s) return s.err();
  if (auto s = decodeMember(object, "global", globalInto); !s) return s.err();
  if (auto s = decodeMember(object, "globalContrib", stringMapInto(store.GlobalContrib, "globalContrib")); !s) {
    return s.err();
  }
  if (auto s = decodeMember(object, "pinsOrder", listInto(store.PinsOrder, "pinsOrder")); !s) return s.err();
  if (auto s = decodeMember(object, "globalOrder", listInto(store.GlobalOrder, "globalOrder")); !s) {
    return s.err();
  }
  return store;
}

std::vector<std::string> normalizeKnownHostsOrder(const std::vector<std::string>& order,
                                                  const std::set<std::string>& keys) {
  std::vector<std::string> normalized;
  normalized.reserve(keys.size());
  std::set<std::string_view> kept;
  for (const auto& entry : order) {
    if (keys.contains(entry) && kept.insert(entry).second) normalized.push_back(entry);
  }
  // std::set iterates in byte order: the unlisted keys count as the newest.
  for (const auto& key : keys) {
    if (!kept.contains(key)) normalized.push_back(key);
  }
  return normalized;
}

// ---- Writing ---------------------------------------------------------------------------

std::string encodeKnownHosts(const knownHostsStore& store) {
  std::string out;
  auto stringMap = [&out](const std::map<std::string, std::string>& map) {
    if (map.empty()) {
      out.append("{}");
      return;
    }
    out.append("{\n");
    size_t left = map.size();
    for (const auto& [key, value] : map) {
      out.append("    ");
      appendJsonString(out, key);
      out.append(": ");
      appendJsonString(out, value);
      out.append(--left > 0 ? ",\n" : "\n");
    }
    out.append("  }");
  };
  auto list = [&out](const std::vector<std::string>& values, std::string_view indent) {
    out.append("[\n");
    for (size_t i = 0; i < values.size(); ++i) {
      out.append(indent).append("  ");
      appendJsonString(out, values[i]);
      out.append(i + 1 < values.size() ? ",\n" : "\n");
    }
    out.append(indent).append("]");
  };

  out.append("{\n  \"pins\": ");
  stringMap(store.Pins);
  out.append(",\n  \"global\": ");
  if (store.Global.empty()) {
    out.append("{}");
  } else {
    out.append("{\n");
    size_t left = store.Global.size();
    for (const auto& [host, fingerprints] : store.Global) {
      out.append("    ");
      appendJsonString(out, host);
      out.append(": ");
      if (fingerprints.empty()) {
        out.append("null");
      } else {
        list(fingerprints, "    ");
      }
      out.append(--left > 0 ? ",\n" : "\n");
    }
    out.append("  }");
  }
  if (!store.GlobalContrib.empty()) {
    out.append(",\n  \"globalContrib\": ");
    stringMap(store.GlobalContrib);
  }
  if (!store.PinsOrder.empty()) {
    out.append(",\n  \"pinsOrder\": ");
    list(store.PinsOrder, "  ");
  }
  if (!store.GlobalOrder.empty()) {
    out.append(",\n  \"globalOrder\": ");
    list(store.GlobalOrder, "  ");
  }
  out.append("\n}");
  return out;
}

knownHostsStore cloneKnownHostsStore(const knownHostsStore& store) {
  // Every member is a value type, so a copy shares nothing that can change.
  return store;
}

std::string knownHostsPath(std::string_view panelRoot) {
  std::string root(trimSpace(panelRoot));
  if (root.empty()) root = ".";
  return cleanPath(root + "/data/ssh_known_hosts.json");
}

}  // namespace tesslin
