/*
 * Builds the binary requests of a file transfer client and takes the server's replies apart. The
 * encoders write big-endian fields behind a four-byte length; received bytes go into
 * packetReader::append(), and next() hands out one packet at a time without that length. The
 * decoders then walk the packet with a fieldReader and turn any misfit into an error or an empty
 * result. What next() returns is a view into the reader's buffer, so it must be used up or copied
 * before append() or next() is called again.
 */
#include "sshtarget/detail/sftpcodec.h"

#include <limits>

namespace tesslin::sftp {

namespace {

void putU8(std::string& out, std::uint8_t v) { out.push_back(static_cast<char>(v)); }

void putU32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xff));
}

void putU64(std::string& out, std::uint64_t v) {
  putU32(out, static_cast<std::uint32_t>(v >> 32));
  putU32(out, static_cast<std::uint32_t>(v & 0xffffffffu));
}

// A four-byte length, then the raw bytes with no terminator: "ab" becomes 00 00 00 02 61 62.
void putString(std::string& out, std::string_view s) {
  putU32(out, static_cast<std::uint32_t>(s.size()));
  out.append(s);
}

// A packet of `type` whose body is written by `body`, with its length in front.
template <class Body>
std::string packet(packetType type, Body&& body) {
  // Four bytes are held free for the length, which is known only after `body` has run. The length
  // leaves itself out: encodeInit() writes a type byte and a four-byte number, so 5 goes in front
  // of 5 bytes.
  std::string out(4, '\0');
  putU8(out, static_cast<std::uint8_t>(type));
  body(out);
  const auto length = static_cast<std::uint32_t>(out.size() - 4);
  for (int i = 0; i < 4; ++i) out[static_cast<std::size_t>(i)] = static_cast<char>((length >> (24 - 8 * i)) & 0xff);
  return out;
}

// Reads fields off the front of untrusted bytes; every read fails once past the end.
class fieldReader {
 public:
  explicit fieldReader(std::string_view bytes) : bytes_(bytes) {}
  bool u8(std::uint8_t& v) {
    if (bytes_.size() < 1) return false;
    v = static_cast<std::uint8_t>(bytes_[0]);
    bytes_.remove_prefix(1);
    return true;
  }
  bool u32(std::uint32_t& v) {
    if (bytes_.size() < 4) return false;
    v = 0;
    // The cast to an unsigned byte matters where char is signed: 0xff would otherwise widen to all
    // ones and overwrite the bytes already shifted in.
    for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<std::uint8_t>(bytes_[static_cast<std::size_t>(i)]);
    bytes_.remove_prefix(4);
    return true;
  }
  // A failed second half leaves the first one consumed, so a caller has to give up on the packet
  // after a failure.
  bool u64(std::uint64_t& v) {
    std::uint32_t high = 0, low = 0;
    if (!u32(high) || !u32(low)) return false;
    v = (static_cast<std::uint64_t>(high) << 32) | low;
    return true;
  }
  bool string(std::string& s) {
    std::uint32_t length = 0;
    // The length is compared with what is left before anything is copied, so a huge announced
    // length costs no memory.
    if (!u32(length) || bytes_.size() < length) return false;
    s.assign(bytes_.substr(0, length));
    bytes_.remove_prefix(length);
    return true;
  }
  bool skipString() {
    std::string ignored;
    return string(ignored);
  }
  // Optional fields follow the flags in the order tested here, so each flagged field has to be
  // read even when its value is dropped, or the next would start at the wrong byte. Fields without
  // a flag leave `a` as it was.
  bool attributes(sftp::attributes& a) {
    std::uint32_t flags = 0;
    if (!u32(flags)) return false;
    if (flags & 0x1) {
      std::uint64_t size = 0;
      if (!u64(size)) return false;
      a.size = size;
    }
    if (flags & 0x2) {
      std::uint32_t uid = 0, gid = 0;
      if (!u32(uid) || !u32(gid)) return false;
    }
    if (flags & 0x4) {
      std::uint32_t permissions = 0;
      if (!u32(permissions)) return false;
      a.permissions = permissions;
    }
    if (flags & 0x8) {
      std::uint32_t atime = 0, mtime = 0;
      if (!u32(atime) || !u32(mtime)) return false;
    }
    // The top bit announces a list of name and value pairs, which are stepped over to reach
    // whatever follows the attributes.
    if (flags & 0x80000000u) {
      std::uint32_t count = 0;
      if (!u32(count)) return false;
      // Each pair takes at least eight bytes: a count beyond what is left is junk.
      if (count > bytes_.size() / 8) return false;
      for (std::uint32_t i = 0; i < count; ++i) {
        if (!skipString() || !skipString()) return false;
      }
    }
    return true;
  }
  bool done() const { return bytes_.empty(); }
  std::string_view rest() const { return bytes_; }

 private:
  std::string_view bytes_;
};

const error& errMalformed() {
  static const error e("the server sent a malformed file transfer reply");
  return e;
}

}  // namespace

// Compares the name exactly, case included; the value that came with it plays no part.
bool versionReply::hasExtension(std::string_view name) const {
  for (const auto& [key, value] : extensions) {
    if (key == name) return true;
  }
  return false;
}

std::uint64_t fileSystemSpace::availableBytes() const {
  // Caps the product instead of letting it wrap. With 4096-byte blocks the largest count that fits
  // is 2^52 - 1; at 2^52 the product would wrap to 0, a full disk. The zero test comes first
  // because it guards the division.
  if (blockSize != 0 && availableBlocks > std::numeric_limits<std::uint64_t>::max() / blockSize) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return blockSize * availableBlocks;
}

// The one request without an id: the number after the type is the protocol version.
std::string encodeInit() {
  return packet(packetType::init, [](std::string& out) { putU32(out, 3); });
}

std::string encodeOpen(std::uint32_t id, std::string_view path, std::uint32_t flags) {
  return packet(packetType::open, [&](std::string& out) {
    putU32(out, id);
    putString(out, path);
    putU32(out, flags);
    putU32(out, 0);  // no attributes: the server's umask decides the mode, as for scp
  });
}

// One layout serves every request that carries just a handle; the caller picks the type, which is
// not checked here.
std::string encodeHandleRequest(packetType type, std::uint32_t id, std::string_view handle) {
  return packet(type, [&](std::string& out) {
    putU32(out, id);
    putString(out, handle);
  });
}

std::string encodeRead(std::uint32_t id, std::string_view handle, std::uint64_t offset, std::uint32_t length) {
  return packet(packetType::read, [&](std::string& out) {
    putU32(out, id);
    putString(out, handle);
    putU64(out, offset);
    putU32(out, length);
  });
}

// Only the head of a write: the caller sends `length` bytes of data right behind it, which saves
// copying them into this string. The packet length must count them already. A 4-byte handle gives
// 25 bytes after the length field, so with 32768 bytes of data the total is 32793.
std::string encodeWriteHead(std::uint32_t id, std::string_view handle, std::uint64_t offset, std::uint32_t length) {
  std::string out(4, '\0');
  putU8(out, static_cast<std::uint8_t>(packetType::write));
  putU32(out, id);
  putString(out, handle);
  putU64(out, offset);
  putU32(out, length);
  const auto total = static_cast<std::uint32_t>(out.size() - 4 + length);
  for (int i = 0; i < 4; ++i) out[static_cast<std::size_t>(i)] = static_cast<char>((total >> (24 - 8 * i)) & 0xff);
  return out;
}

std::string encodePathRequest(packetType type, std::uint32_t id, std::string_view path) {
  return packet(type, [&](std::string& out) {
    putU32(out, id);
    putString(out, path);
  });
}

std::string encodeRename(std::uint32_t id, std::string_view from, std::string_view to) {
  return packet(packetType::rename, [&](std::string& out) {
    putU32(out, id);
    putString(out, from);
    putString(out, to);
  });
}

std::string encodeExtended(std::uint32_t id, std::string_view name, const std::vector<std::string_view>& arguments) {
  return packet(packetType::extended, [&](std::string& out) {
    putU32(out, id);
    putString(out, name);
    for (std::string_view argument : arguments) putString(out, argument);
  });
}

void packetReader::append(std::string_view bytes) {
  compact();
  buffer_.append(bytes);
}

// Drops consumed bytes. Erasing from the front moves the remainder, so it waits until over 64 KiB
// are consumed and they outnumber the bytes to move: 70000 consumed of 100000 moves 30000.
void packetReader::compact() {
  if (start_ == buffer_.size()) {
    buffer_.clear();
    start_ = 0;
  } else if (start_ > 64 * 1024 && start_ * 2 > buffer_.size()) {
    buffer_.erase(0, start_);
    start_ = 0;
  }
}

// An empty optional means that more bytes are needed, not an error. A bad length leaves start_
// where it is, so later calls report the same error.
result<std::optional<std::string_view>> packetReader::next() {
  compact();
  std::string_view pending(buffer_.data() + start_, buffer_.size() - start_);
  if (pending.size() < 4) return std::optional<std::string_view>();
  std::uint32_t length = 0;
  for (int i = 0; i < 4; ++i) length = (length << 8) | static_cast<std::uint8_t>(pending[static_cast<std::size_t>(i)]);
  // Checked before waiting for the body, so that an absurd length is refused at once instead of
  // buffering towards it.
  if (length == 0 || length > maxReplyBytes) return errMalformed();
  if (pending.size() - 4 < length) return std::optional<std::string_view>();
  start_ += 4 + length;
  return std::optional<std::string_view>(pending.substr(4, length));
}

// Copies the fields into a reply that outlives the packet. Except for extended replies, a known
// type must fill its packet exactly: bytes left over count as malformed.
result<reply> decodeReply(std::string_view packet) {
  fieldReader in(packet);
  std::uint8_t type = 0;
  reply r;
  if (!in.u8(type) || !in.u32(r.id)) return errMalformed();
  r.type = static_cast<packetType>(type);
  bool ok = false;
  switch (r.type) {
    case packetType::status: {
      std::uint32_t code = 0;
      ok = in.u32(code);
      r.code = static_cast<statusCode>(code);
      // Version 3 servers add a message and its language; very old ones do not.
      if (ok && !in.done()) ok = in.string(r.message) && in.skipString();
      break;
    }
    case packetType::handle:
      ok = in.string(r.handle) && r.handle.size() <= 256;
      break;
    case packetType::data:
      ok = in.string(r.data);
      break;
    case packetType::attrs:
      ok = in.attributes(r.attrs);
      break;
    case packetType::name: {
      std::uint32_t count = 0;
      // A name entry takes at least 12 bytes: two empty strings of 4 and attribute flags of 4.
      // With 120 bytes left a count of 11 is refused before the loop.
      ok = in.u32(count) && count <= in.rest().size() / 12;
      for (std::uint32_t i = 0; ok && i < count; ++i) {
        std::string name;
        sftp::attributes ignored;
        ok = in.string(name) && in.skipString() && in.attributes(ignored);
        if (ok) r.names.push_back(std::move(name));
      }
      break;
    }
    case packetType::extendedReply:
      // The layout depends on the request, so the bytes are passed on raw and the check for
      // leftovers is skipped; decodeSpace() reads such a payload.
      r.data.assign(in.rest());
      return r;
    default:
      return errMalformed();
  }
  if (!ok || !in.done()) return errMalformed();
  return r;
}

// Reads a data reply without copying: `data` points into `packet` and lives only as long. Another
// type or a length that does not match gives nothing, and the same packet can still go to
// decodeReply().
std::optional<dataReply> decodeDataReply(std::string_view packet) {
  fieldReader in(packet);
  std::uint8_t type = 0;
  dataReply r;
  std::uint32_t length = 0;
  if (!in.u8(type) || type != static_cast<std::uint8_t>(packetType::data) || !in.u32(r.id) || !in.u32(length) ||
      in.rest().size() != length) {
    return std::nullopt;
  }
  r.data = in.rest();
  return r;
}

result<versionReply> decodeVersion(std::string_view packet) {
  fieldReader in(packet);
  std::uint8_t type = 0;
  versionReply v;
  if (!in.u8(type) || type != static_cast<std::uint8_t>(packetType::version) || !in.u32(v.version)) {
    return errMalformed();
  }
  // Name and value pairs run to the end of the packet without a count, so a pair cut short is an
  // error. Repeated names are kept in order.
  while (!in.done()) {
    std::string name, data;
    if (!in.string(name) || !in.string(data)) return errMalformed();
    v.extensions.emplace_back(std::move(name), std::move(data));
  }
  return v;
}

result<fileSystemSpace> decodeSpace(std::string_view payload) {
  fieldReader in(payload);
  std::uint64_t fields[11] = {};
  for (auto& field : fields) {
    if (!in.u64(field)) return errMalformed();
  }
  // f_bsize, f_frsize, f_blocks, f_bfree, f_bavail, ...: space counts in fragments.
  fileSystemSpace space;
  // A fragment size of zero falls back to the block size, so the space does not come out as zero.
  space.blockSize = fields[1] != 0 ? fields[1] : fields[0];
  space.availableBlocks = fields[4];
  return space;
}

// The code picks the wording; the server's own message is added in parentheses when it says
// something new, as in "the server could not do it (Quota exceeded)".
std::string describeStatus(statusCode code, std::string_view message) {
  std::string text;
  switch (code) {
    case statusCode::ok: text = "ok"; break;
    case statusCode::endOfFile: text = "end of file"; break;
    case statusCode::noSuchFile: text = "no such file or directory"; break;
    case statusCode::permissionDenied: text = "permission denied"; break;
    case statusCode::failure: text = "the server could not do it"; break;
    case statusCode::badMessage: text = "the server did not understand the request"; break;
    case statusCode::noConnection:
    case statusCode::connectionLost: text = "the server lost its connection"; break;
    case statusCode::unsupported: text = "the server does not support it"; break;
    default: text = "the server refused (status " + std::to_string(static_cast<std::uint32_t>(code)) + ")"; break;
  }
  // The generic texts servers send say no more than the code.
  static constexpr std::string_view generic[] = {"Success", "End of file", "No such file", "Permission denied",
                                                 "Failure", "Bad message", "Operation unsupported", ""};
  bool plain = false;
  for (std::string_view g : generic) plain = plain || message == g;
  // A message over 200 bytes is left out whole, not cut. Control characters become spaces, so that
  // it cannot break the line or steer a terminal; bytes from 0x80 up pass, which keeps UTF-8
  // intact.
  if (!plain && message.size() <= 200) {
    text += " (";
    for (char c : message) text.push_back(static_cast<unsigned char>(c) < 0x20 || c == 0x7f ? ' ' : c);
    text += ")";
  }
  return text;
}

}  // namespace tesslin::sftp
