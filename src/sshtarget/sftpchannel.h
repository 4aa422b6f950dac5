#pragma once
// A file channel on the connection of a running shell: the "sftp" subsystem on a
// channel of its own, spoken with our own small codec and driven, like the shell's
// channel, without blocking on the connection's strand. Internal to sshtarget: the
// running shell makes it, steps it after each round of its pump and frees it before
// the session.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "session/remotefiles.h"
#include "sshtarget/detail/sftpcodec.h"
#include "sshtarget/sshconnection.h"

namespace tesslin {

// What a file channel keeps in flight: reads of `readChunk` bytes, at most `readsAhead`
// of them asked for or read and not handed on, and `writesInFlight` writes.
struct fileChannelPipeline {
  std::uint32_t readChunk = 0;
  std::size_t readsAhead = 0;
  std::size_t writesInFlight = 0;
};

struct fileChannelTimings {
  // From the channel request to the server's version reply.
  std::chrono::steady_clock::duration start = std::chrono::seconds(15);
  // The longest wait for any reply while requests are outstanding.
  std::chrono::steady_clock::duration reply = std::chrono::seconds(30);
};

// What the shell that drives the connection lends a file channel.
struct fileChannelHost {
  std::shared_ptr<sshConnection> connection;
  // Runs after each libssh call of the channel: libssh may have read packets meanwhile,
  // the shell's output among them, which the shell then hands on.
  std::function<void()> afterLibsshCall;
  // Tells the shell that the channel was closed, so that it lets go of it. On the strand.
  std::function<void()> closed;
};

class sftpChannel final : public remoteFiles, public std::enable_shared_from_this<sftpChannel> {
 public:
  sftpChannel(fileChannelHost host, fileChannelTimings timings);
  sftpChannel(const sftpChannel&) = delete;
  sftpChannel& operator=(const sftpChannel&) = delete;
  ~sftpChannel() override;

  // On the strand: opens the channel, asks for the subsystem and waits for the server's
  // version. "the server offers no file transfer (sftp subsystem)" when it refuses.
  boost::asio::awaitable<status> start();
  // On the strand, after each round of the pump under the checked host key: moves
  // requests out, reads replies and wakes the caller.
  void step();
  // On the strand: frees the channel (before its session is freed); calls fail with `why`.
  void abandon(const error& why);
  // On the strand: the channel waits for the server (the pump must keep reading).
  bool waiting() const;
  // On the strand: input went to the shell. For a moment the channel keeps little in
  // flight, so that the shell's echo does not queue behind the transfer.
  void terminalInUse();
  // On the strand: the shell sent output; reads held back for its echo go on.
  void terminalAnswered();

  boost::asio::awaitable<result<std::string>> realPath(std::string path) override;
  boost::asio::awaitable<result<std::optional<remoteFileInfo>>> info(std::string path) override;
  boost::asio::awaitable<result<std::optional<std::uint64_t>>> freeSpace(std::string directory) override;
  boost::asio::awaitable<status> create(std::string path) override;
  boost::asio::awaitable<status> write(std::string chunk) override;
  boost::asio::awaitable<status> finishWriting() override;
  std::uint64_t confirmedBytes() const override { return confirmed_.load(std::memory_order_relaxed); }
  boost::asio::awaitable<status> openForReading(std::string path, std::uint64_t size) override;
  boost::asio::awaitable<result<std::string>> read() override;
  boost::asio::awaitable<status> rename(std::string from, std::string to, bool replace) override;
  boost::asio::awaitable<status> remove(std::string path) override;
  void close() override;

 private:
  enum class phase { opening, requesting, greeting, ready, failed, closed };
  enum class purpose { call, write, read };
  struct request {
    purpose kind = purpose::call;
    std::uint64_t offset = 0;
    std::uint32_t length = 0;
  };

  // The bodies of the calls, on the strand.
  boost::asio::awaitable<result<sftp::reply>> callOnStrand(std::function<std::string(std::uint32_t)> encode);
  boost::asio::awaitable<status> waitUntil(const std::function<bool()>& done);
  boost::asio::awaitable<status> writeOnStrand(std::string chunk);
  boost::asio::awaitable<result<std::string>> readOnStrand();
  boost::asio::awaitable<status> openOnStrand(std::string path, std::uint32_t flags);

  std::uint32_t nextId() { return nextId_++; }
  fileChannelPipeline currentLimits() const;
  bool readsHeld() const;
  // Queues a request (`bytes`, then `more`) and sends what the window and libssh take.
  void send(std::string_view bytes, std::string_view more, std::uint32_t id, request r);
  void flush(bool fromPump = false);
  void advanceStart();
  void takeReplies();
  void handleReply(sftp::reply r);
  void takeData(const request& sent, std::string_view data);
  void requestReads();
  void fail(const error& why);
  void freeChannel();
  void wake() { changed_.cancel(); }
  static int onData(ssh_session, ssh_channel, void* data, uint32_t length, int, void* user);

  fileChannelHost host_;
  const fileChannelTimings timings_;
  sshStrand strand_;
  boost::asio::steady_timer changed_;
  ssh_channel_callbacks_struct callbacks_{};
  sshChannelHandle channel_;
  phase phase_ = phase::opening;
  std::optional<error> failure_;
  std::chrono::steady_clock::time_point lastActivity_;
  // Until when the terminal counts as in use (see terminalInUse).
  std::optional<std::chrono::steady_clock::time_point> typingUntil_;
  // Until when no new read is asked for, after a keystroke (see terminalInUse).
  std::optional<std::chrono::steady_clock::time_point> readsHeldUntil_;

  sftp::packetReader inbound_;
  std::string outbound_;
  std::size_t outboundStart_ = 0;
  std::uint32_t nextId_ = 1;
  std::map<std::uint32_t, request> outstanding_;
  std::map<std::uint32_t, sftp::reply> replies_;
  sftp::versionReply version_;

  // The file written or read, and where it stands.
  std::string handle_;
  std::uint64_t writeOffset_ = 0;
  std::size_t writesInFlight_ = 0;
  std::optional<error> writeFailure_;
  std::atomic<std::uint64_t> confirmed_{0};
  std::uint64_t readSize_ = 0;
  std::uint64_t requestedTo_ = 0;
  std::uint64_t deliveredTo_ = 0;
  std::size_t readsInFlight_ = 0;
  // The data from deliveredTo_ on that came in order (from readyPieces_ replies), and
  // the pieces that came before the data in front of them.
  std::string ready_;
  std::size_t readyPieces_ = 0;
  std::map<std::uint64_t, std::string> arrived_;
  std::map<std::uint64_t, std::uint32_t> toRequest_;
  std::optional<std::uint64_t> endSeenAt_;
  std::optional<error> readFailure_;
};

}  // namespace tesslin
