#pragma once
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "session/remotefiles.h"

namespace tesslin {

// What a running remote shell reports to its owner, in order, from the shell's strand.
class shellEvents {
 public:
  virtual ~shellEvents() = default;
  // A chunk of standard output or standard error: what one set of reads brought in, at
  // most 64 KiB (a lone echo is a chunk of its own, a busy shell's output comes in large
  // ones).
  virtual void onOutput(std::string_view chunk) = 0;
  // An output stream ended with an error other than its normal end.
  virtual void onStreamError() = 0;
  // The shell ended: no error for exit status 0; otherwise the end's text, such as
  // "Process exited with status 2", a signal form, a connection error, or a host-key
  // refusal at a later key exchange. Called at most once, after the last output.
  virtual void onShellEnd(std::optional<error> end) = 0;
  // True while the output has somewhere to go and nowhere room for it: at least one
  // subscriber, and every subscriber's queue at or above its high-water mark. The shell
  // then pauses reading until resumeOutput() or a short grace, so that the remote side
  // is slowed down by the SSH window instead of its output being dropped. Any thread.
  virtual bool outputBackedUp() { return false; }
};

// A remote shell on an SSH session channel. It owns the SSH connection, the session
// channel and its standard streams, and is driven on a strand of its own.
class remoteShell {
 public:
  virtual ~remoteShell() = default;
  // Starts relaying output and watching for the shell's end. Called once. The shell
  // keeps `events` until it has reported the end or has been closed.
  virtual void start(std::shared_ptr<shellEvents> events) = 0;
  // Writes every byte of `data` to standard input, waiting while the remote window
  // is full; fails when the channel or the connection fails or the shell is closed.
  // May be awaited from any executor.
  virtual boost::asio::awaitable<status> writeInput(std::string data) = 0;
  // Sends a window change (columns, rows); the outcome is ignored. Any thread.
  virtual void windowChange(int cols, int rows) = 0;
  // Room for output again after outputBackedUp(): a paused reader reads on. Any thread;
  // cheap when the reader is not paused.
  virtual void resumeOutput() {}
  // A file channel on the shell's own connection (no second login), for one transfer;
  // the channel ends with the shell at the latest. Fails when the shell has ended or the
  // server offers no file transfer. May be awaited from any executor.
  virtual boost::asio::awaitable<result<std::shared_ptr<remoteFiles>>> openFiles() {
    co_return error("file transfer is not available");
  }
  // Closes standard input (end-of-file), then the channel, then the connection,
  // ignoring their outcomes. Runs once; later calls do nothing. Any thread.
  virtual void close() = 0;
};

}  // namespace tesslin
