#pragma once
// Beast reads every frame into a small buffer inside the WebSocket stream and unmasks it
// there before copying the payload out, and it frees that buffer with the stream without
// clearing it: a message that carried a password would stay readable in the process's
// memory. The stream keeps the buffer private; this reaches it through the one
// standard-conforming way to name a private member (an explicit instantiation), for
// the stream types the service uses, and wipes every byte of it that holds no unread
// data.
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "base/crypto.h"

namespace tesslin {
namespace wsreadbuffer {

template <class Stream>
struct implTag {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-template-friend"
  // One plain function per stream type, defined by implAccess below.
  friend auto implMember(implTag);
#pragma GCC diagnostic pop
};

template <class Stream, auto Member>
struct implAccess {
  friend auto implMember(implTag<Stream>) { return Member; }
};

using plainWebSocket = boost::beast::websocket::stream<boost::beast::tcp_stream>;
using tlsWebSocket = boost::beast::websocket::stream<boost::beast::ssl_stream<boost::beast::tcp_stream>>;
template struct implAccess<plainWebSocket, &plainWebSocket::impl_>;
template struct implAccess<tlsWebSocket, &tlsWebSocket::impl_>;

}  // namespace wsreadbuffer

// Overwrites the part of `ws`'s internal read buffer that holds no unread bytes. Call it
// between reads, on the stream's executor.
template <class NextLayer>
void wipeWebSocketReadBuffer(boost::beast::websocket::stream<NextLayer>& ws) {
  using streamType = boost::beast::websocket::stream<NextLayer>;
  // Found through the tag by argument-dependent lookup.
  auto& impl = ws.*implMember(wsreadbuffer::implTag<streamType>{});
  if (!impl) return;
  auto& buffer = impl->rd_buf;
  for (auto spare : buffer.prepare(buffer.max_size() - buffer.size())) wipeBytes(spare.data(), spare.size());
}

}  // namespace tesslin
