/*
 * Reads, writes and identifies one small data file, refusing it when its type, owner or permission
 * bits, or those of its folder, do not pass the shared check. Readers check the folder by path,
 * then the file, and report a missing file or folder as an empty result instead of an error. The
 * writer opens the folder, checks it through that descriptor, fills a temporary file there and
 * renames it into place. The identity returned by reading, writing or a plain look has one form,
 * so a caller can compare them to tell whether its copy is stale.
 */
#include "base/trustedfile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>

#include "base/crypto.h"
#include "base/files.h"

namespace tesslin {
namespace {

std::string baseName(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Sets exists, so even an empty file differs from the default identity that stands for a missing
// one.
trustedFileIdentity identityOf(const struct stat& info) {
  trustedFileIdentity identity;
  identity.exists = true;
  identity.device = static_cast<std::uint64_t>(info.st_dev);
  identity.inode = static_cast<std::uint64_t>(info.st_ino);
  // The seconds are widened to 64 bits before the multiplication; 2 s and 5 ns become 2000000005.
  identity.modNano = static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
  identity.size = static_cast<std::int64_t>(info.st_size);
  return identity;
}

// The mask drops the file type bits, so a regular file's 0100664 prints as "0664", and four digits
// with the closing NUL fit the buffer.
std::string octalMode(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// Judges a stat result the caller already has, so whether the verdict is about a path or an open
// descriptor depends on how that was obtained.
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

// True when the trusted folder exists, false when it does not.
result<bool> checkFolder(const std::string& directory) {
  struct stat info {};
  // The folder itself may be a link (an operator's choice); what it leads to is checked.
  if (::stat(directory.c_str(), &info) != 0) {
    // Only a missing folder counts as absent; any other failure, such as a denied search
    // permission, is an error, so it cannot pass for an empty store.
    if (errno == ENOENT) return false;
    return fileError("stat", directory, errno);
  }
  if (auto trusted = checkTrusted(info, directory, true); !trusted) return trusted.err();
  return true;
}

// A write may take only part of the bytes, so the view shrinks by what was taken and the loop goes
// on; a call interrupted by a signal is repeated. Empty input succeeds without a write.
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

// Shared by the writer and the cleanup, which finds leftovers by this prefix alone; the two must
// stay in step.
std::string temporaryPrefix(const std::string& path) { return baseName(path) + ".tmp-"; }

}  // namespace

// For "/a/b" this gives "/a", for "/a" it gives "/", and for "a" it gives ".".
std::string parentDirectory(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

result<trustedFileIdentity> trustedFileIdentityOf(const std::string& path) {
  auto folder = checkFolder(parentDirectory(path));
  if (!folder) return folder.err();
  if (!*folder) return trustedFileIdentity{};
  struct stat info {};
  // lstat looks at the link itself, which is what lets the next check see one; stat would report
  // its target.
  if (::lstat(path.c_str(), &info) != 0) {
    if (errno == ENOENT) return trustedFileIdentity{};
    return fileError("stat", path, errno);
  }
  if (S_ISLNK(info.st_mode)) return error(path + ": is a symbolic link");
  if (auto trusted = checkTrusted(info, path, false); !trusted) return trusted.err();
  return identityOf(info);
}

result<trustedFileContent> readTrustedFile(const std::string& path, std::size_t maxBytes) {
  auto folder = checkFolder(parentDirectory(path));
  if (!folder) return folder.err();
  if (!*folder) return trustedFileContent{};
  // O_NOFOLLOW: a link planted in the folder is refused, not read through. O_NONBLOCK:
  // a FIFO in the file's place cannot stall the open.
  fileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ENOENT) return trustedFileContent{};
    if (errno == ELOOP) return error(path + ": is a symbolic link");
    return fileError("open", path, errno);
  }
  struct stat info {};
  // The checks use the open descriptor, so they apply to the very file that is read, even if the
  // path is renamed over meanwhile.
  if (::fstat(fd.get(), &info) != 0) return fileError("stat", path, errno);
  if (auto trusted = checkTrusted(info, path, false); !trusted) return trusted.err();
  const std::string tooLarge = path + ": larger than " + std::to_string(maxBytes) + " bytes";
  if (static_cast<std::uint64_t>(info.st_size) > maxBytes) return error(tooLarge);
  // Bounded as well: the file may grow while it is read.
  auto content = readToEnd(fd.get(), path, maxBytes);
  if (!content) return content.err();
  if (content->size() > maxBytes) return error(tooLarge);
  // The identity dates from before the read, so a later look is compared with the state in which
  // reading began.
  return trustedFileContent{std::move(*content), identityOf(info)};
}

status makeDirectories(const std::string& dir, unsigned mode) {
  struct stat info {};
  if (::stat(dir.c_str(), &info) == 0) {
    if (S_ISDIR(info.st_mode)) return {};
    return fileError("mkdir", dir, ENOTDIR);
  }
  std::string parent = parentDirectory(dir);
  // Missing ancestors are made from the top down: for "a/b/c" with nothing there, "a", then "a/b",
  // then "a/b/c". The recursion ends at an existing folder, "." or "/".
  if (parent != dir && parent != "." && parent != "/") {
    if (auto made = makeDirectories(parent, mode); !made) return made;
  }
  if (::mkdir(dir.c_str(), static_cast<mode_t>(mode)) != 0) {
    // Kept because the stat below may overwrite errno. That stat accepts a folder that somebody
    // else created since the first look.
    int mkdirError = errno;
    if (::stat(dir.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return {};
    return fileError("mkdir", dir, mkdirError);
  }
  return {};
}

result<trustedFileIdentity> writeTrustedFile(const std::string& path, std::string_view bytes) {
  const std::string directory = parentDirectory(path);
  if (auto made = makeDirectories(directory, 0700); !made) return made.err();
  // Everything below goes through this descriptor, so the folder checked is the folder
  // written, even if its path is swapped meanwhile.
  fileDescriptor dir(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return fileError("open", directory, errno);
  struct stat dirInfo {};
  if (::fstat(dir.get(), &dirInfo) != 0) return fileError("stat", directory, errno);
  if (auto trusted = checkTrusted(dirInfo, directory, true); !trusted) return trusted.err();

  const std::string name = baseName(path);
  std::string temporaryName;
  fileDescriptor fd;
  // Only a name already taken leads to another try, with fresh random bytes; other failures return
  // at once. After 16 taken names the write gives up.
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
  // The error is built before this runs, so closing and unlinking cannot disturb the errno it
  // reports.
  auto discard = [&](error e) -> error {
    fd.release();
    ::unlinkat(dir.get(), temporaryName.c_str(), 0);
    return e;
  };
  if (auto written = writeAll(fd.get(), bytes, temporary); !written) return discard(written.err());
  // Flushed before the rename; otherwise a crash could leave the final name pointing at incomplete
  // content.
  if (::fsync(fd.get()) != 0) return discard(fileError("sync", temporary, errno));
  struct stat info {};
  // Taken after the last write and before the rename, which keeps device, inode, size and
  // modification time, so this identity also describes the file under its final name.
  if (::fstat(fd.get(), &info) != 0) return discard(fileError("stat", temporary, errno));
  if (fd.release() != 0) return discard(fileError("close", temporary, errno));
  if (::renameat(dir.get(), temporaryName.c_str(), dir.get(), name.c_str()) != 0) {
    return discard(fileError("rename", temporary, errno));
  }
  // Some file systems cannot sync a directory (EINVAL); the rename is then as durable as it gets.
  if (::fsync(dir.get()) != 0 && errno != EINVAL) return fileError("sync", directory, errno);
  return identityOf(info);
}

// The match is by name alone, so a temporary file still being written would be removed too; the
// lock is what rules that out. Failures are ignored, and what remains is tried again at the next
// call.
void removeLeftoverTemporaryFiles(const std::string& path) {
  const std::string prefix = temporaryPrefix(path);
  DIR* dir = ::opendir(parentDirectory(path).c_str());
  if (dir == nullptr) return;
  std::unique_ptr<DIR, int (*)(DIR*)> closer(dir, ::closedir);
  while (const dirent* entry = ::readdir(dir)) {
    std::string_view entryName(entry->d_name);
    // Something must follow the prefix: for "store", "store.tmp-0a" is removed while "store" and
    // "store.lock" stay.
    if (entryName.size() > prefix.size() && entryName.substr(0, prefix.size()) == prefix) {
      ::unlinkat(::dirfd(dir), entry->d_name, 0);
    }
  }
}

}  // namespace tesslin
