#include "knownhosts/storefile.h"

#include "base/crypto.h"
#include "base/filelock.h"
#include "base/files.h"
#include "base/log.h"
#include "knownhosts/detail/caps.h"
#include "knownhosts/detail/store.h"
#include "knownhosts/detail/storefile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <map>
#include <memory>

namespace tesslin {
namespace {

using fileIdentity = knownHostsFile::fileIdentity;

std::string parentDirectory(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string baseName(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

fileIdentity identityOf(const struct stat& info) {
  fileIdentity identity;
  identity.exists = true;
  identity.device = static_cast<std::uint64_t>(info.st_dev);
  identity.inode = static_cast<std::uint64_t>(info.st_ino);
  identity.modNano = static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
  identity.size = static_cast<std::int64_t>(info.st_size);
  return identity;
}

std::string octalMode(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// The trust rule for the store's folder and file (see storefile.h).
status checkTrusted(const struct stat& info, const std::string& path, bool directory) {
  if (directory ? !S_ISDIR(info.st_mode) : !S_ISREG(info.st_mode)) {
    return error(path + (directory ? ": not a directory" : ": not a regular file"));
  }
  if (info.st_uid != ::geteuid()) {
    return error(path + ": owned by uid " + std::to_string(info.st_uid) + ", not by the service's user (uid " +
                 std::to_string(::geteuid()) + ")");
  }
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return error(path + ": writable by group or others (mode " + octalMode(info.st_mode) + ")");
  }
  return {};
}

// The trusted folder's status; nothing when it does not exist.
result<bool> checkFolder(const std::string& directory) {
  struct stat info {};
  // The folder itself may be a link (an operator's choice); what it leads to is checked.
  if (::stat(directory.c_str(), &info) != 0) {
    if (errno == ENOENT) return false;
    return fileError("stat", directory, errno);
  }
  if (auto trusted = checkTrusted(info, directory, true); !trusted) return trusted.err();
  return true;
}

// The file's identity without reading it, after the trust checks.
result<fileIdentity> currentIdentity(const std::string& path) {
  auto folder = checkFolder(parentDirectory(path));
  if (!folder) return folder.err();
  if (!*folder) return fileIdentity{};
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    if (errno == ENOENT) return fileIdentity{};
    return fileError("stat", path, errno);
  }
  if (S_ISLNK(info.st_mode)) return error(path + ": is a symbolic link");
  if (auto trusted = checkTrusted(info, path, false); !trusted) return trusted.err();
  return identityOf(info);
}

// Reads and decodes the file, after the trust checks; `identity` is what was read.
result<knownHostsStore> readStoreFile(const std::string& path, fileIdentity& identity) {
  identity = {};
  auto folder = checkFolder(parentDirectory(path));
  if (!folder) return folder.err();
  if (!*folder) return knownHostsStore{};
  // O_NOFOLLOW: a link planted in the folder is refused, not read through. O_NONBLOCK:
  // a FIFO in the file's place cannot stall the open.
  fileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ENOENT) return knownHostsStore{};
    if (errno == ELOOP) return error(path + ": is a symbolic link");
    return fileError("open", path, errno);
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return fileError("stat", path, errno);
  if (auto trusted = checkTrusted(info, path, false); !trusted) return trusted.err();
  const std::string tooLarge = path + ": larger than " + std::to_string(maxKnownHostsFileBytes) + " bytes";
  if (static_cast<std::uint64_t>(info.st_size) > maxKnownHostsFileBytes) return error(tooLarge);

  // Bounded as well: the file may grow while it is read.
  auto content = readToEnd(fd.get(), path, maxKnownHostsFileBytes);
  if (!content) return content.err();
  if (content->size() > maxKnownHostsFileBytes) return error(tooLarge);
  auto decoded = decodeKnownHosts(*content);
  if (!decoded) return error::wrap(path, decoded.err());
  knownHostsStore& store = *decoded;
  std::erase_if(store.GlobalContrib, [&](const auto& entry) { return !store.Global.contains(entry.first); });
  store.PinsOrder = normalizeKnownHostsOrder(store.PinsOrder, keySet(store.Pins));
  store.GlobalOrder = normalizeKnownHostsOrder(store.GlobalOrder, keySet(store.Global));
  trimKnownHostsToCaps(store);
  identity = identityOf(info);
  return decoded;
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

std::string temporaryPrefix(const std::string& path) { return baseName(path) + ".tmp-"; }

struct writtenFile {
  int64_t bytes = 0;
  fileIdentity identity;
};

result<writtenFile> writeStoreFile(const std::string& path, const knownHostsStore& store) {
  const std::string directory = parentDirectory(path);
  if (auto made = makeDirectories(directory, 0700); !made) return made.err();
  // Everything below goes through this descriptor, so the folder checked is the folder
  // written, even if its path is swapped meanwhile.
  fileDescriptor dir(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return fileError("open", directory, errno);
  struct stat dirInfo {};
  if (::fstat(dir.get(), &dirInfo) != 0) return fileError("stat", directory, errno);
  if (auto trusted = checkTrusted(dirInfo, directory, true); !trusted) return trusted.err();

  const std::string bytes = encodeKnownHosts(store);
  // A temporary file of its own, created exclusively (O_EXCL never follows a link and
  // never opens what another writer made), then flushed and renamed over the old file:
  // a crash or power loss leaves the old file or the new one, never a torn one.
  const std::string name = baseName(path);
  std::string temporaryName;
  fileDescriptor fd;
  for (int attempt = 0; attempt < 16 && !fd.valid(); ++attempt) {
    auto random = randomBytes(8);
    if (!random) return error("write " + path + ": no random name for the temporary file");
    temporaryName = temporaryPrefix(path) + hexEncode(*random);
    fd = fileDescriptor(
        ::openat(dir.get(), temporaryName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid() && errno != EEXIST) return fileError("create", directory + "/" + temporaryName, errno);
  }
  if (!fd.valid()) return fileError("create", directory + "/" + temporaryName, EEXIST);
  const std::string temporary = directory + "/" + temporaryName;
  auto discard = [&](error e) -> error {
    fd.release();
    ::unlinkat(dir.get(), temporaryName.c_str(), 0);
    return e;
  };
  if (auto written = writeAll(fd.get(), bytes, temporary); !written) return discard(written.err());
  if (::fsync(fd.get()) != 0) return discard(fileError("sync", temporary, errno));
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return discard(fileError("stat", temporary, errno));
  if (fd.release() != 0) return discard(fileError("close", temporary, errno));
  if (::renameat(dir.get(), temporaryName.c_str(), dir.get(), name.c_str()) != 0) {
    return discard(fileError("rename", temporary, errno));
  }
  // Some file systems cannot sync a directory (EINVAL); the rename is then as durable as it gets.
  if (::fsync(dir.get()) != 0 && errno != EINVAL) return fileError("sync", directory, errno);
  return writtenFile{static_cast<int64_t>(bytes.size()), identityOf(info)};
}

// Temporary files that writers killed mid-save left behind. Called under the lock, when
// no writer of this store can be using one.
void removeLeftoverTemporaryFiles(const std::string& path) {
  const std::string prefix = temporaryPrefix(path);
  DIR* dir = ::opendir(parentDirectory(path).c_str());
  if (dir == nullptr) return;
  std::unique_ptr<DIR, int (*)(DIR*)> closer(dir, ::closedir);
  while (const dirent* entry = ::readdir(dir)) {
    std::string_view name(entry->d_name);
    if (name.size() > prefix.size() && name.substr(0, prefix.size()) == prefix) {
      ::unlinkat(::dirfd(dir), entry->d_name, 0);
    }
  }
}

}  // namespace

result<knownHostsStore> loadKnownHosts(const std::string& path) {
  fileIdentity ignored;
  return readStoreFile(path, ignored);
}

result<int64_t> saveKnownHosts(const std::string& path, const knownHostsStore& store) {
  auto written = writeStoreFile(path, store);
  if (!written) return written.err();
  return written->bytes;
}

knownHostsFile& knownHostsFile::at(const std::string& path) {
  static std::mutex registryMu;
  static std::map<std::string, std::unique_ptr<knownHostsFile>, std::less<>> files;
  std::lock_guard lock(registryMu);
  auto& file = files[path];
  if (!file) file = std::make_unique<knownHostsFile>(path);
  return *file;
}

knownHostsFile::knownHostsFile(std::string path) : path_(std::move(path)) {}

void knownHostsFile::noteUnavailable(const error& reason) {
  if (reason.message() == unavailable_) return;
  unavailable_ = reason.message();
  logService("known-hosts store unavailable, refusing host keys until it is repaired: " + unavailable_);
}

void knownHostsFile::noteAvailable() {
  if (unavailable_.empty()) return;
  unavailable_.clear();
  logService("known-hosts store " + path_ + " is readable again");
}

status knownHostsFile::refresh() {
  auto current = currentIdentity(path_);
  if (!current) {
    noteUnavailable(current.err());
    return current.err();
  }
  // While the store is unavailable the file is read again at every call: a repair may
  // change only what the status compared here does not show (a permission, say).
  if (loaded_ && unavailable_.empty() && *current == seen_) return {};
  fileIdentity identity;
  auto loaded = readStoreFile(path_, identity);
  if (!loaded) {
    noteUnavailable(loaded.err());
    return loaded.err();
  }
  cache_ = std::move(*loaded);
  seen_ = identity;
  loaded_ = true;
  noteAvailable();
  return {};
}

status knownHostsFile::read(const std::function<void(const knownHostsStore&)>& reader) {
  std::lock_guard lock(mu_);
  if (auto fresh = refresh(); !fresh) return fresh;
  reader(cache_);
  return {};
}

result<knownHostsFile::fileIdentity> knownHostsFile::identityNow() const { return currentIdentity(path_); }

status knownHostsFile::update(const std::function<bool(knownHostsStore&)>& change,
                              std::chrono::milliseconds lockWait) {
  fileIdentity saved;
  {
    std::lock_guard lock(mu_);
    // Refused before anything is created in an untrusted folder.
    if (auto fresh = refresh(); !fresh) return fresh;
    if (auto made = makeDirectories(parentDirectory(path_), 0700); !made) return made;
    saved = seen_;
  }
  // Waited for without the cache's lock: checks of pinned keys, and the clean stop, do
  // not wait for another process's update. Holders that save are a queue to wait in.
  const auto waitEnds = std::chrono::steady_clock::now() + storeLockWaitWhileSaving;
  auto othersSaved = [&] {
    if (std::chrono::steady_clock::now() >= waitEnds) return false;
    auto now = identityNow();
    if (!now || *now == saved) return false;
    saved = *now;
    return true;
  };
  auto fileLock = exclusiveFileLock::acquire(path_ + ".lock", lockWait, othersSaved);
  if (!fileLock) return fileLock.err();
  std::lock_guard lock(mu_);
  // Another process may have saved since: change what is in the file now.
  if (auto fresh = refresh(); !fresh) return fresh;
  knownHostsStore updated = cloneKnownHostsStore(cache_);
  if (!change(updated)) return {};
  removeLeftoverTemporaryFiles(path_);
  auto written = writeStoreFile(path_, updated);
  if (!written) return written.err();
  cache_ = std::move(updated);
  seen_ = written->identity;
  loaded_ = true;
  return {};
}

}  // namespace tesslin
