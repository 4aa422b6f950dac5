#pragma once
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"

namespace tesslin {

// What a path names on the remote side.
struct remoteFileInfo {
  enum class kind { file, directory, other };
  kind type = kind::other;
  std::uint64_t size = 0;
};

// The files of the remote account over one file channel of the session's own SSH
// connection: the few steps an upload or a download takes, one file at a time. One
// caller at a time; every call may be awaited from any executor. A call fails with a
// short lower-case text ("permission denied", "no such file or directory", ...), and
// every call fails once the channel or the session has ended.
class remoteFiles {
 public:
  virtual ~remoteFiles() = default;

  // The absolute form of `path` ("." is the home directory).
  virtual boost::asio::awaitable<result<std::string>> realPath(std::string path) = 0;
  // What `path` names, following a link; none when nothing is there.
  virtual boost::asio::awaitable<result<std::optional<remoteFileInfo>>> info(std::string path) = 0;
  // The bytes free for the user in the file system of `directory`; none when the server
  // does not say.
  virtual boost::asio::awaitable<result<std::optional<std::uint64_t>>> freeSpace(std::string directory) = 0;

  // Creates `path`, which must not exist yet, and makes it the file written.
  virtual boost::asio::awaitable<status> create(std::string path) = 0;
  // Appends `chunk` to the file written. Returns once the chunk is on its way and the
  // writes in flight leave room; a failure of an earlier write is returned by a later call.
  virtual boost::asio::awaitable<status> write(std::string chunk) = 0;
  // Waits until every write is confirmed, then closes the file.
  virtual boost::asio::awaitable<status> finishWriting() = 0;
  // Bytes of the file written whose writes the server has confirmed.
  virtual std::uint64_t confirmedBytes() const = 0;

  // Opens `path` as the file read; `size` bytes are read from it.
  virtual boost::asio::awaitable<status> openForReading(std::string path, std::uint64_t size) = 0;
  // The next bytes of the file read, in order, reading ahead a little; empty once `size`
  // bytes have come. Fails when the file ends early.
  virtual boost::asio::awaitable<result<std::string>> read() = 0;

  // Renames `from` to `to`; with `replace`, a file at `to` is replaced.
  virtual boost::asio::awaitable<status> rename(std::string from, std::string to, bool replace) = 0;
  virtual boost::asio::awaitable<status> remove(std::string path) = 0;

  // Closes the channel; later calls fail. Any thread; repeatable.
  virtual void close() = 0;
};

}  // namespace tesslin
