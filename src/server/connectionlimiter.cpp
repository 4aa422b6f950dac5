#include "server/detail/connectionlimiter.h"

#include <boost/asio/post.hpp>

namespace tesslin {

namespace asio = boost::asio;

std::string clientAddressGroup(asio::ip::address address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  if (address.is_v4()) return address.to_string();
  asio::ip::address_v6::bytes_type bytes = address.to_v6().to_bytes();
  for (std::size_t i = 8; i < bytes.size(); ++i) bytes[i] = 0;
  return asio::ip::address_v6(bytes).to_string() + "/64";
}

connectionLimiter::connectionLimiter(std::size_t total, std::size_t perClient, std::size_t reserve,
                                     std::function<bool(const asio::ip::address&)> uncapped)
    : total_(total), perClient_(perClient), reserve_(reserve), uncapped_(std::move(uncapped)) {}

connectionLimiter::ticket connectionLimiter::admit(asio::ip::address address, asio::any_io_executor strand) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  auto held = std::make_unique<place>();
  held->group = clientAddressGroup(address);
  held->capped = perClient_ != 0 && !(uncapped_ && uncapped_(address));
  held->strand = std::move(strand);
  std::lock_guard lock(mu_);
  if (held->capped) {
    auto found = perClientCount_.find(held->group);
    if (found != perClientCount_.end() && found->second >= perClient_) return {};
  }
  if (open_ < total_) {
    held->kind = admission::normal;
    ++open_;
  } else if (reserved_ < reserve_) {
    held->kind = admission::reserve;
    ++reserved_;
  } else if (!ranks_.empty()) {
    held->kind = evictFromTheLargestWaitingClient();
  } else {
    return {};
  }
  if (held->capped) ++perClientCount_[held->group];
  listWaiting(*held);
  return ticket(this, std::move(held));
}

// Under mu_: the oldest waiting connection of the client with the most of them ends, and
// its kind of place is the newcomer's.
connectionLimiter::admission connectionLimiter::evictFromTheLargestWaitingClient() {
  place& victim = *waitingClients_.find(*ranks_.begin()->group)->second.places.front();
  unlistWaiting(victim);
  victim.givenAway = true;
  asio::post(victim.strand, [target = victim.target] {
    target->evicted = true;
    if (target->tcp != nullptr) target->tcp->cancel();
  });
  return victim.kind;
}

// Under mu_. A client's rank changes with its list: it is taken out and put back.
void connectionLimiter::listWaiting(place& p) {
  auto [it, added] = waitingClients_.try_emplace(p.group);
  waitingClient& client = it->second;
  if (!added) ranks_.erase(rank{client.places.size(), client.places.front()->waitingSince, &it->first});
  p.waiting = true;
  p.waitingSince = ++waitingOrder_;
  p.waitingAt = client.places.insert(client.places.end(), &p);
  ranks_.insert(rank{client.places.size(), client.places.front()->waitingSince, &it->first});
}

void connectionLimiter::unlistWaiting(place& p) {
  auto it = waitingClients_.find(p.group);
  waitingClient& client = it->second;
  ranks_.erase(rank{client.places.size(), client.places.front()->waitingSince, &it->first});
  client.places.erase(p.waitingAt);
  p.waiting = false;
  if (client.places.empty()) {
    waitingClients_.erase(it);
    return;
  }
  ranks_.insert(rank{client.places.size(), client.places.front()->waitingSince, &it->first});
}

bool connectionLimiter::startWaiting(place& p) {
  std::lock_guard lock(mu_);
  if (p.givenAway) return false;
  if (!p.waiting) listWaiting(p);
  return true;
}

bool connectionLimiter::stopWaiting(place& p) {
  std::lock_guard lock(mu_);
  if (p.givenAway) return false;
  if (p.waiting) unlistWaiting(p);
  return true;
}

void connectionLimiter::release(place& p) {
  std::lock_guard lock(mu_);
  if (p.waiting) unlistWaiting(p);
  if (!p.givenAway) {
    if (p.kind == admission::reserve) {
      --reserved_;
    } else {
      --open_;
    }
  }
  if (!p.capped) return;
  auto found = perClientCount_.find(p.group);
  if (found != perClientCount_.end() && --found->second == 0) perClientCount_.erase(found);
}

}  // namespace tesslin
