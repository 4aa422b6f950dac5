#pragma once
// The file transfer endpoint's parts, for this folder and for tests.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "server/filetransfer.h"
#include "session/terminalsession.h"

namespace tesslin {

// The largest binary message of upload bytes, and how many bytes the page may send
// before the service has taken them (the "received" of progress messages).
inline constexpr std::size_t maxFileFrameBytes = 128 * 1024;
inline constexpr std::uint64_t uploadWindowBytes = 1024 * 1024;

// A message of the page on /files. Types: "upload" (name, size, dir), "download" (path,
// dir), "replace" (go on over an existing file), "cancel".
struct fileRequest {
  std::string Type;
  std::string Name;
  std::string Path;
  std::string Dir;
  std::uint64_t Size = 0;
};

// One JSON object with string members type, name, path, dir and a whole number size;
// other members are ignored. Fails on anything else.
result<fileRequest> decodeFileRequest(std::string_view text);

// A message of the service on /files, as one JSON object and a line feed. Types:
// "exists" (path), "ready" (path, name, size, ticket, window), "progress" (bytes,
// received), "end" (outcome, bytes, path, error).
struct fileReply {
  std::string Type;
  std::string Path;
  std::string Name;
  std::string Ticket;
  std::string Outcome;
  std::string Error;
  std::optional<std::uint64_t> Size;
  std::optional<std::uint64_t> Bytes;
  std::optional<std::uint64_t> Received;
  std::optional<std::uint64_t> Window;
};
std::string encodeFileReply(const fileReply& reply);

// A name an uploaded file may take: one path element of at most 255 bytes, not "." or
// "..", without '/' or NUL. The refusal says why.
status checkUploadName(std::string_view name);

// Where `path` leads from `directory` (absolute), `home` standing for a leading "~":
// an absolute path as it is, "~" and "~/..." under home, anything else under directory.
std::string remotePathFrom(std::string_view directory, std::string_view home, std::string_view path);

// The last element of a path ("/a/b.txt" gives "b.txt"); empty for "/".
std::string lastPathElement(std::string_view path);

// The directory part of an absolute path ("/a/b.txt" gives "/a", "/b" gives "/").
std::string parentDirectory(std::string_view path);

// The Content-Disposition of a download named `name`: an ASCII fallback and the UTF-8
// name percent-encoded (RFC 6266, RFC 5987).
std::string contentDisposition(std::string_view name);

// The key that lets the page of one attachment start transfers of its session at
// /files, for as long as the attachment lasts; the page gets it in a "file-key" message.
// Access tokens are short-lived (minutes), while a page may start a transfer hours
// after it attached: the key, given over the WebSocket that passed the token check and
// bound to the same user, session and client address, stands in for the token.
class fileTransferGrant {
 public:
  fileTransferGrant() = default;
  fileTransferGrant(const fileTransferGrant&) = delete;
  fileTransferGrant& operator=(const fileTransferGrant&) = delete;
  fileTransferGrant(fileTransferGrant&& other) noexcept : key_(std::move(other.key_)) { other.key_.clear(); }
  ~fileTransferGrant();

  // The "file-key" message for the page; null when no key could be made.
  std::shared_ptr<const std::string> message() const;

 private:
  friend fileTransferGrant grantFileTransfers(const std::string& owner, const std::shared_ptr<terminalSession>& session,
                                              const std::string& clientAddress);
  std::string key_;
};

// A key for transfers of `session` by `owner` from `clientAddress`. Any thread.
fileTransferGrant grantFileTransfers(const std::string& owner, const std::shared_ptr<terminalSession>& session,
                                     const std::string& clientAddress);

}  // namespace tesslin
