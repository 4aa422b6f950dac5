#pragma once
// The hand-over's pure parts, for its own use and for tests.
#include <optional>
#include <string>
#include <string_view>

#include "app/handover.h"

namespace tesslin {

// An offer as it travels on the hand-over socket: a fixed header with the length, the
// client's address and a line feed, then the request's bytes as they were read. The
// draining process answers offerHeld or offerDeclined; after offerHeld the connection's
// descriptor follows, riding on one byte, and the answer offerTaken confirms it. So a
// process that does not answer is handed nothing unless it said it holds the session.
inline constexpr std::size_t maxOfferBytes = 64 * 1024;
inline constexpr char offerHeld = 'Y';
inline constexpr char offerDeclined = 'D';
inline constexpr char offerDescriptor = 'F';
inline constexpr char offerTaken = 'T';
std::string encodeOffer(std::string_view peerAddress, std::string_view requestBytes);

struct decodedOffer {
  std::string peerAddress;
  httpRequest request;
};
// The header's payload length, or nothing when the header is not one.
std::optional<std::size_t> offerPayloadLength(std::string_view header);
inline constexpr std::size_t offerHeaderBytes = 8;
// The client's address and the parsed request of a payload; nothing when it does not read.
std::optional<decodedOffer> decodeOfferPayload(std::string_view payload);

}  // namespace tesslin
