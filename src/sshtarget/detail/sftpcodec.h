#pragma once
// The packets of the SSH file transfer protocol, version 3, that the file channel sends
// and reads: requests written byte for byte, replies read from untrusted bytes. Pure
// functions; any thread.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tesslin::sftp {

enum class packetType : std::uint8_t {
  init = 1,
  version = 2,
  open = 3,
  close = 4,
  read = 5,
  write = 6,
  lstat = 7,
  fstat = 8,
  remove = 13,
  realpath = 16,
  stat = 17,
  rename = 18,
  status = 101,
  handle = 102,
  data = 103,
  name = 104,
  attrs = 105,
  extended = 200,
  extendedReply = 201,
};

// Open flags.
inline constexpr std::uint32_t openRead = 0x01;
inline constexpr std::uint32_t openWrite = 0x02;
inline constexpr std::uint32_t openCreate = 0x08;
inline constexpr std::uint32_t openTruncate = 0x10;
inline constexpr std::uint32_t openExclusive = 0x20;

// Status codes.
enum class statusCode : std::uint32_t {
  ok = 0,
  endOfFile = 1,
  noSuchFile = 2,
  permissionDenied = 3,
  failure = 4,
  badMessage = 5,
  noConnection = 6,
  connectionLost = 7,
  unsupported = 8,
};

// The largest reply read: a data reply of 256 KiB and its header. A server may not send
// more in one packet than a client asks for, and we ask for far less.
inline constexpr std::size_t maxReplyBytes = 256 * 1024 + 1024;

// File attributes, as far as a transfer needs them.
struct attributes {
  std::optional<std::uint64_t> size;
  std::optional<std::uint32_t> permissions;
  // The kind bits of permissions.
  bool isDirectory() const { return permissions && (*permissions & 0170000) == 0040000; }
  bool isRegularFile() const { return permissions && (*permissions & 0170000) == 0100000; }
};

// One reply, decoded. Which members are set depends on `type`.
struct reply {
  packetType type = packetType::status;
  std::uint32_t id = 0;
  statusCode code = statusCode::ok;  // status
  std::string message;               // status
  std::string handle;                // handle
  std::string data;                  // data; the raw payload of an extended reply
  attributes attrs;                  // attrs
  std::vector<std::string> names;    // name: the file names
};

// The server's version reply: its version and the extensions it names.
struct versionReply {
  std::uint32_t version = 0;
  std::vector<std::pair<std::string, std::string>> extensions;
  bool hasExtension(std::string_view name) const;
};

// What statvfs@openssh.com tells of a file system.
struct fileSystemSpace {
  std::uint64_t blockSize = 0;  // the fragment size f_frsize
  std::uint64_t availableBlocks = 0;
  std::uint64_t availableBytes() const;
};

std::string encodeInit();
std::string encodeOpen(std::uint32_t id, std::string_view path, std::uint32_t flags);
// close and fstat: a request on a handle.
std::string encodeHandleRequest(packetType type, std::uint32_t id, std::string_view handle);
std::string encodeRead(std::uint32_t id, std::string_view handle, std::uint64_t offset, std::uint32_t length);
// The write request up to its data: the data's `length` bytes follow it on the wire.
std::string encodeWriteHead(std::uint32_t id, std::string_view handle, std::uint64_t offset, std::uint32_t length);
// lstat, stat, remove, realpath: a request on a path.
std::string encodePathRequest(packetType type, std::uint32_t id, std::string_view path);
std::string encodeRename(std::uint32_t id, std::string_view from, std::string_view to);
// An extended request: its name, then each argument as a string.
std::string encodeExtended(std::uint32_t id, std::string_view name, const std::vector<std::string_view>& arguments);

// Splits the byte stream of the channel into packets. Fails, for good, on a length of
// 0 or above maxReplyBytes.
class packetReader {
 public:
  void append(std::string_view bytes);
  // The next whole packet (type byte and body, without its length), or none yet. The
  // packet points into the reader: it is good until the next call of next() or append().
  result<std::optional<std::string_view>> next();
  std::size_t buffered() const { return buffer_.size() - start_; }

 private:
  // Gives back the front that earlier packets used, once it is most of the buffer.
  void compact();

  std::string buffer_;
  std::size_t start_ = 0;
};

// A reply packet (as packetReader gives it) other than version. Fails on a type that is
// no reply, a body that ends early, or bytes after its last field.
result<reply> decodeReply(std::string_view packet);
// A data reply's id and its data, pointing into `packet`, without copying the data;
// nothing when the packet is no data reply that decodeReply would take.
struct dataReply {
  std::uint32_t id = 0;
  std::string_view data;
};
std::optional<dataReply> decodeDataReply(std::string_view packet);
result<versionReply> decodeVersion(std::string_view packet);
// The payload of the extended reply to statvfs@openssh.com.
result<fileSystemSpace> decodeSpace(std::string_view payload);

// A text for a status reply: the code's meaning, with the server's message when it says more.
std::string describeStatus(statusCode code, std::string_view message);

}  // namespace tesslin::sftp
