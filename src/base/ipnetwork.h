#pragma once
#include <cstdint>
#include <vector>

namespace tesslin {

// An IP network: base address and mask of the same length, 4 bytes (IPv4) or 16
// bytes (IPv6); the base has no bits set outside the mask.
struct ipNetwork {
  std::vector<std::uint8_t> base;
  std::vector<std::uint8_t> mask;
};

}  // namespace tesslin
