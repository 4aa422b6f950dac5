#pragma once
// The HTTP server's count of open connections, for the server and for tests.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/address.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "server/httpserver.h"

namespace tesslin {

// The client a connection counts for: an IPv4 address by itself (an IPv4-mapped IPv6
// address as the IPv4 address), an IPv6 address by its /64 ("2001:db8:1:2::/64"), which
// one subscriber is commonly given whole. Pure; any thread.
std::string clientAddressGroup(boost::asio::ip::address address);

// How the limiter ends a connection that gave its place away: on the connection's
// strand, the pending read is cancelled.
struct evictionTarget {
  plainStream* tcp = nullptr;  // while the connection's stream exists
  bool evicted = false;
};

// Counts open connections in total and per client (clientAddressGroup). Whoever can reach
// the port could otherwise hold every descriptor the process has, and then nothing, the
// health check included, gets an answer.
//
// When every place, the reserve included, is taken, a connection still waiting for its
// request header gives its place to the newcomer: the oldest of the client that has the
// most such connections (the oldest of all between clients with as many). Clients that
// open connections and send nothing (or a byte now and then) cannot keep out one that
// sends its request at once, such as the health check, and a crowd of them from a few
// addresses gives its own places away before a client with one waiting connection does.
// A connection that has sent its header (an answer in progress, a WebSocket) is never
// given away. Thread-safe.
class connectionLimiter {
 public:
  enum class admission { normal, reserve, refused };

 private:
  struct place {
    std::string group;    // clientAddressGroup of the peer
    bool capped = false;  // counts towards its group's cap
    admission kind = admission::refused;
    boost::asio::any_io_executor strand;
    std::shared_ptr<evictionTarget> target = std::make_shared<evictionTarget>();
    bool waiting = false;    // for a request header, listed in its group's waiting list
    bool givenAway = false;  // to a newer connection: this one ends
    std::uint64_t waitingSince = 0;  // the order in which connections began to wait
    std::list<place*>::iterator waitingAt;
  };

 public:
  // Releases its place when destroyed (the connection's coroutine ends).
  class ticket {
   public:
    ticket() = default;
    ticket(connectionLimiter* owner, std::unique_ptr<place> held) : owner_(owner), place_(std::move(held)) {}
    ticket(ticket&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)), place_(std::move(other.place_)) {}
    ticket& operator=(ticket&&) = delete;
    ~ticket() {
      if (owner_ != nullptr) owner_->release(*place_);
    }
    admission kind() const { return place_ ? place_->kind : admission::refused; }
    // On the connection's strand only.
    evictionTarget& target() const { return *place_->target; }

    // The connection waits for a request header from now on and may give its place
    // away when none is free. False when this one's place has been given away already.
    bool startWaiting() { return owner_->startWaiting(*place_); }
    // The header arrived. False when the place was given away before it did.
    bool stopWaiting() { return owner_->stopWaiting(*place_); }

   private:
    connectionLimiter* owner_ = nullptr;
    std::unique_ptr<place> place_;
  };

  // `total` places and `reserve` more, at most `perClient` (0: no cap) for one client
  // unless `uncapped` says its address has none (a reverse proxy's).
  connectionLimiter(std::size_t total, std::size_t perClient, std::size_t reserve,
                    std::function<bool(const boost::asio::ip::address&)> uncapped);

  // A place for a new connection from `address`, waiting for its first request; its
  // eviction is posted to `strand`. Refused when the client is at its cap, or every
  // place is taken and none waits for a header.
  ticket admit(boost::asio::ip::address address, boost::asio::any_io_executor strand);

 private:
  // The connections of one client waiting for a header, oldest first.
  struct waitingClient {
    std::list<place*> places;
  };
  // Clients by how much they give away first: more waiting connections, then the older
  // oldest one.
  struct rank {
    std::size_t waiting;
    std::uint64_t oldestSince;
    const std::string* group;
    bool operator<(const rank& other) const {
      if (waiting != other.waiting) return waiting > other.waiting;
      if (oldestSince != other.oldestSince) return oldestSince < other.oldestSince;
      return *group < *other.group;
    }
  };

  admission evictFromTheLargestWaitingClient();
  void listWaiting(place& p);
  void unlistWaiting(place& p);
  bool startWaiting(place& p);
  bool stopWaiting(place& p);
  void release(place& p);

  const std::size_t total_;
  const std::size_t perClient_;
  const std::size_t reserve_;
  const std::function<bool(const boost::asio::ip::address&)> uncapped_;
  std::mutex mu_;
  std::size_t open_ = 0;
  std::size_t reserved_ = 0;
  std::uint64_t waitingOrder_ = 0;
  std::map<std::string, waitingClient, std::less<>> waitingClients_;  // only clients with waiting connections
  std::set<rank> ranks_;                                              // one per entry of waitingClients_
  std::map<std::string, std::size_t, std::less<>> perClientCount_;    // capped clients only
};

}  // namespace tesslin
