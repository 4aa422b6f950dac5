// What an SSH server sends on a file transfer channel: the byte stream, split into packets
// and each packet decoded as the file channel does (the version reply, any reply, the
// data reply taken without a copy, the statvfs payload, the status text).
// Invariants: nothing throws; the packets are the same however the stream arrives (all at
// once or in the pieces the input's first byte picks), and each is its length prefix's
// worth of the stream in order; a refused stream stays refused; a data reply taken without
// a copy is exactly what the full decoding gives, and the full decoding takes every data
// reply the short path takes; a decoded reply keeps its bounds (a handle of at most 256
// bytes, no more names than the packet could hold); a status text has no control bytes.
#include <algorithm>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "sshtarget/detail/sftpcodec.h"

using namespace tesslin;

namespace {

struct split {
  std::vector<std::string> packets;
  bool refused = false;
  std::size_t left = 0;  // bytes buffered after the last whole packet
};

// Feeds `stream` to a reader in pieces of `piece` bytes (all at once for 0), taking every
// whole packet after each piece.
split readAll(std::string_view stream, std::size_t piece) {
  split out;
  sftp::packetReader reader;
  std::size_t at = 0;
  do {
    const std::size_t length = piece == 0 ? stream.size() : std::min(piece, stream.size() - at);
    reader.append(stream.substr(at, length));
    at += length;
    for (;;) {
      auto next = reader.next();
      if (!next) {
        out.refused = true;
        FUZZ_CHECK(!reader.next().ok(), "a refused stream was taken on the next call");
        return out;
      }
      if (!*next) break;
      out.packets.emplace_back(**next);
    }
  } while (at < stream.size());
  out.left = reader.buffered();
  return out;
}

void checkReply(std::string_view packet) {
  auto full = sftp::decodeReply(packet);
  auto data = sftp::decodeDataReply(packet);
  if (data) {
    FUZZ_CHECK(full.ok() && full->type == sftp::packetType::data, "a data reply the full decoding refuses");
    FUZZ_CHECK(full->id == data->id && full->data == data->data, "the two decodings of a data reply differ");
    FUZZ_CHECK(data->data.data() >= packet.data() && data->data.data() + data->data.size() <= packet.data() + packet.size(),
               "the data of a reply points outside its packet");
  }
  if (!full) return;
  if (full->type == sftp::packetType::data) FUZZ_CHECK(data.has_value(), "a data reply the short path refuses");
  FUZZ_CHECK(full->handle.size() <= 256, "a handle longer than 256 bytes");
  FUZZ_CHECK(full->names.size() * 12 <= packet.size(), "more names than the packet could hold");
  if (full->type == sftp::packetType::status) {
    const std::string text = sftp::describeStatus(full->code, full->message);
    for (char c : text) FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20 && c != 0x7f, "a control byte in " + fuzz::q(text));
  }
  if (full->type == sftp::packetType::extendedReply) {
    auto space = sftp::decodeSpace(full->data);
    if (space) (void)space->availableBytes();
  }
}

void run(std::string_view input) {
  // The first byte picks the size of the pieces the stream arrives in.
  const std::size_t piece = input.empty() ? 0 : static_cast<std::uint8_t>(input[0]) % 64;
  const std::string_view stream = input.empty() ? input : input.substr(1);

  const split whole = readAll(stream, 0);
  const split pieces = readAll(stream, piece);
  FUZZ_CHECK(whole.refused == pieces.refused && whole.packets == pieces.packets && whole.left == pieces.left,
             "the packets depend on how the stream arrived: " + fuzz::q(stream));

  // Each packet is the stream's bytes after its length, in order.
  std::size_t at = 0;
  for (const auto& packet : whole.packets) {
    FUZZ_CHECK(!packet.empty() && packet.size() <= sftp::maxReplyBytes, "a packet beyond the bounds");
    FUZZ_CHECK(stream.substr(at + 4, packet.size()) == packet, "a packet that is not the stream's bytes");
    at += 4 + packet.size();
  }
  if (!whole.refused) FUZZ_CHECK(whole.left == stream.size() - at, "bytes lost between the packets");

  for (std::size_t i = 0; i < whole.packets.size(); ++i) {
    const std::string& packet = whole.packets[i];
    if (i == 0) {
      auto version = sftp::decodeVersion(packet);
      if (version) (void)version->hasExtension("statvfs@openssh.com");
    }
    checkReply(packet);
  }
  // The stream itself as one packet, as a server could make it.
  checkReply(stream);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  try {
    run(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const std::exception& e) {
    FUZZ_CHECK(false, std::string("the reply parser threw: ") + e.what());
  } catch (...) {
    FUZZ_CHECK(false, "the reply parser threw");
  }
  return 0;
}
