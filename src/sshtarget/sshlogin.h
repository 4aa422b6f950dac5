#pragma once
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <memory>
#include <string>

#include "base/error.h"
#include "sshtarget/sshconnection.h"
#include "sshtarget/sshsession.h"

namespace tesslin {

// What openSSHSession was asked for.
struct connectRequest {
  std::string user;
  std::string host;
  int port = 0;
  std::string password;
  std::string knownHostsPath;
  std::string owner;
  int cols = 0;
  int rows = 0;
  sshSessionOptions options;
};

// A connection that has logged in, with a shell started on its session channel.
struct sshLogin {
  std::shared_ptr<sshConnection> connection;
  std::unique_ptr<shellChannel> channel;
};

// Over the dialled `socket`: handshake, host-key check before any credential is sent,
// authentication (password, then keyboard-interactive), session channel, PTY and
// shell, all within the request's set-up limit. Runs on `strand`. The password is
// wiped when it returns. On failure everything is closed and the error is one of
// those openSSHSession documents.
boost::asio::awaitable<result<sshLogin>> logIn(sshStrand strand, boost::asio::ip::tcp::socket socket,
                                               connectRequest request);

}  // namespace tesslin
