#include "knownhosts/store.h"

#include "base/jsontext.h"
#include "base/log.h"
#include "base/text.h"
#include "knownhosts/caps.h"

#include <boost/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <system_error>

namespace tesslin {
namespace {

// ---- File system helpers -------------------------------------------------------------

// "<op> <path>: <reason>", the reason in lower case like the service's other texts.
error fileError(std::string_view operation, std::string_view path, int errorNumber) {
  std::string reason = std::generic_category().message(errorNumber);
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z') reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
  std::string text(operation);
  text.append(" ").append(path).append(": ").append(reason);
  return error(std::move(text));
}

class fileDescriptor {
 public:
  explicit fileDescriptor(int fd) : fd_(fd) {}
  fileDescriptor(const fileDescriptor&) = delete;
  fileDescriptor& operator=(const fileDescriptor&) = delete;
  ~fileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now and reports the result (a write error may only show up here).
  int release() {
    int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

struct fileStatus {
  int64_t modNano = 0;
  int64_t size = 0;
};

// 0 and the status, or the errno of stat().
int statFile(const std::string& path, fileStatus& status) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return errno;
  status.modNano = static_cast<int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
  status.size = static_cast<int64_t>(info.st_size);
  return 0;
}

// The whole file, nothing when it does not exist, or an error.
result<std::optional<std::string>> readWholeFile(const std::string& path) {
  fileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return fileError("open", path, errno);
  }
  std::string content;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fileError("read", path, errno);
    }
    if (n == 0) break;
    content.append(buffer, static_cast<size_t>(n));
  }
  return std::optional<std::string>(std::move(content));
}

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

std::string parentDirectory(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return cleanPath(path.substr(0, slash + 1));
}

// Creates `dir` and its missing ancestors with `mode`; existing directories are left alone.
status makeDirectories(const std::string& dir, mode_t mode) {
  struct stat info {};
  if (::stat(dir.c_str(), &info) == 0) {
    if (S_ISDIR(info.st_mode)) return {};
    return fileError("mkdir", dir, ENOTDIR);
  }
  std::string parent = parentDirectory(dir);
  if (parent != dir && parent != "." && parent != "/") {
    if (auto made = makeDirectories(parent, mode); !made) return made;
  }
  if (::mkdir(dir.c_str(), mode) != 0) {
    int mkdirError = errno;
    if (::stat(dir.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return {};
    return fileError("mkdir", dir, mkdirError);
  }
  return {};
}

status writeAll(int fd, std::string_view bytes, const std::string& path) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fileError("write", path, errno);
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// ---- Decoding ------------------------------------------------------------------------

// Invalid UTF-8 bytes become U+FFFD, byte by byte, as the writer would escape them.
std::string validUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t pos = 0;
  while (pos < s.size()) {
    if (static_cast<unsigned char>(s[pos]) < 0x80) {
      out.push_back(s[pos++]);
      continue;
    }
    size_t length = 0;
    char32_t rune = decodeRune(s, pos, length);
    if (rune == 0xFFFD && length == 1) {
      appendRune(out, 0xFFFD);
    } else {
      out.append(s.substr(pos, length));
    }
    pos += length;
  }
  return out;
}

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
  return validUtf8(std::string_view(text.data(), text.size()));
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
    map[validUtf8(std::string_view(member.key().data(), member.key().size()))] = std::move(*text);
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
    map[validUtf8(std::string_view(member.key().data(), member.key().size()))] = std::move(*list);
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

result<knownHostsStore> loadKnownHosts(const std::string& path) {
  auto content = readWholeFile(path);
  if (!content) return content.err();
  if (!content->has_value()) return knownHostsStore{};
  auto decoded = decodeKnownHosts(**content);
  if (!decoded) return decoded.err();
  knownHostsStore& store = *decoded;
  std::erase_if(store.GlobalContrib, [&](const auto& entry) { return !store.Global.contains(entry.first); });
  store.PinsOrder = normalizeKnownHostsOrder(store.PinsOrder, keySet(store.Pins));
  store.GlobalOrder = normalizeKnownHostsOrder(store.GlobalOrder, keySet(store.Global));
  trimKnownHostsToCaps(store);
  return decoded;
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

result<int64_t> saveKnownHosts(const std::string& path, const knownHostsStore& store) {
  std::string directory = parentDirectory(path);
  if (auto made = makeDirectories(directory, 0700); !made) return made.err();
  std::string bytes = encodeKnownHosts(store);

  // Write a temporary file and flush it to stable storage before renaming it over the old
  // one, then flush the directory: a crash or power loss leaves the old file or the new
  // one, never an empty or torn file.
  std::string temporary = path + ".tmp";
  fileDescriptor fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (fd.get() < 0) return fileError("open", temporary, errno);
  if (auto written = writeAll(fd.get(), bytes, temporary); !written) return written.err();
  if (::fsync(fd.get()) != 0) return fileError("sync", temporary, errno);
  if (fd.release() != 0) return fileError("close", temporary, errno);
  if (::rename(temporary.c_str(), path.c_str()) != 0) return fileError("rename", temporary, errno);

  fileDescriptor dir(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return fileError("open", directory, errno);
  // Some file systems cannot sync a directory (EINVAL); the rename is then as durable as it gets.
  if (::fsync(dir.get()) != 0 && errno != EINVAL) return fileError("sync", directory, errno);
  return static_cast<int64_t>(bytes.size());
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

// ---- The process-wide cache --------------------------------------------------------------

namespace {

// Guarded by knownHostsMu (knownhosts/tofu.h). A zero snapshot (both values zero) means
// that the file has not been seen.
std::string knownHostsCachePath;
std::optional<knownHostsStore> knownHostsCache;
int64_t knownHostsCacheModNano = 0;
int64_t knownHostsCacheSize = 0;

void setSnapshot(int64_t modNano, int64_t size) {
  knownHostsCacheModNano = modNano;
  knownHostsCacheSize = size;
}

}  // namespace

knownHostsStore& cachedKnownHosts(const std::string& path) {
  if (knownHostsCache && path == knownHostsCachePath) {
    fileStatus current;
    int statError = statFile(path, current);
    if (statError == ENOENT) {
      *knownHostsCache = knownHostsStore{};
      setSnapshot(0, 0);
    } else if (statError != 0) {
      logService("known-hosts store stat failed (keeping last good state): " +
                 fileError("stat", path, statError).message());
    } else if (current.modNano != knownHostsCacheModNano || current.size != knownHostsCacheSize) {
      auto loaded = loadKnownHosts(path);
      if (loaded) {
        *knownHostsCache = std::move(*loaded);
      } else {
        logService("known-hosts store reload failed (keeping last good state): " + loaded.err().message());
      }
      // Also after a failure, so that a broken file is read again only once it changes.
      setSnapshot(current.modNano, current.size);
    }
    return *knownHostsCache;
  }

  // First use or another path. The status is taken before reading, so that a change made
  // while the file is read is seen at the next call rather than hidden by the snapshot.
  fileStatus before;
  bool haveStatus = statFile(path, before) == 0;
  auto loaded = loadKnownHosts(path);
  knownHostsStore store;
  if (loaded) {
    store = std::move(*loaded);
  } else {
    logService("known-hosts store load failed (starting from an empty store): " + loaded.err().message());
  }
  knownHostsCachePath = path;
  knownHostsCache = std::move(store);
  if (haveStatus) {
    setSnapshot(before.modNano, before.size);
  } else {
    setSnapshot(0, 0);
  }
  return *knownHostsCache;
}

void snapshotKnownHostsStat(const std::string& path, int64_t expectedSize) {
  fileStatus current;
  if (statFile(path, current) != 0) return;
  if (expectedSize < 0 || current.size == expectedSize) {
    setSnapshot(current.modNano, current.size);
  } else {
    setSnapshot(0, 0);
  }
}

}  // namespace tesslin
