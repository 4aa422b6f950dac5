// The file transfer packets: requests byte for byte as the protocol lays them out, and
// replies read from untrusted bytes, which fail instead of reading past their end.
#include <gtest/gtest.h>

#include "sshtarget/detail/sftpcodec.h"

namespace tesslin::sftp {
namespace {

std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

std::string u32(std::uint32_t v) { return bytes({int(v >> 24), int((v >> 16) & 255), int((v >> 8) & 255), int(v & 255)}); }
std::string str(std::string_view s) { return u32(static_cast<std::uint32_t>(s.size())) + std::string(s); }

TEST(sftpCodec, requestsAreLaidOutAsTheProtocolSays) {
  EXPECT_EQ(encodeInit(), u32(5) + bytes({1}) + u32(3));
  EXPECT_EQ(encodeOpen(7, "/a b", openWrite | openCreate | openExclusive),
            u32(21) + bytes({3}) + u32(7) + str("/a b") + u32(0x2a) + u32(0));
  EXPECT_EQ(encodeRead(9, "h1", 0x100000002ull, 32768),
            u32(23) + bytes({5}) + u32(9) + str("h1") + u32(1) + u32(2) + u32(32768));
  // The write's length covers the data that follows its head.
  EXPECT_EQ(encodeWriteHead(3, "h", 0, 10), u32(22 + 10) + bytes({6}) + u32(3) + str("h") + u32(0) + u32(0) + u32(10));
  EXPECT_EQ(encodeExtended(4, "statvfs@openssh.com", {"/tmp"}),
            u32(36) + bytes({200}) + u32(4) + str("statvfs@openssh.com") + str("/tmp"));
}

TEST(sftpCodec, repliesDecodeAndTruncatedOrTrailingBytesFail) {
  auto status = decodeReply(bytes({101}) + u32(5) + u32(3) + str("Permission denied") + str(""));
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status->id, 5u);
  EXPECT_EQ(status->code, statusCode::permissionDenied);
  EXPECT_EQ(describeStatus(status->code, status->message), "permission denied");
  EXPECT_EQ(describeStatus(statusCode::failure, "quota exceeded"), "the server could not do it (quota exceeded)");

  auto attrs = decodeReply(bytes({105}) + u32(1) + u32(0x5) + u32(0) + u32(1234) + u32(0040755));
  ASSERT_TRUE(attrs.ok());
  EXPECT_EQ(attrs->attrs.size, 1234u);
  EXPECT_TRUE(attrs->attrs.isDirectory());

  auto name = decodeReply(bytes({104}) + u32(2) + u32(1) + str("/home/u") + str("long") + u32(0));
  ASSERT_TRUE(name.ok());
  EXPECT_EQ(name->names, std::vector<std::string>{"/home/u"});

  const std::string data = bytes({103}) + u32(8) + str("abc");
  // The data of a read, taken without a copy, is what the full decoding gives.
  auto view = decodeDataReply(data);
  ASSERT_TRUE(view.has_value());
  EXPECT_EQ(view->id, 8u);
  EXPECT_EQ(view->data, decodeReply(data)->data);
  EXPECT_FALSE(decodeDataReply(bytes({101}) + u32(5) + u32(0)).has_value()) << "a status is no data";
  const std::string broken[] = {
      data.substr(0, data.size() - 1),            // ends inside its string
      data + "x",                                  // a byte after the last field
      bytes({103}) + u32(8) + u32(0xffffffff),     // a string longer than the packet
      bytes({42}) + u32(1),                        // no reply type
      bytes({104}) + u32(1) + u32(0x7fffffff),     // more names than bytes could hold
      bytes({105}) + u32(1) + u32(0x80000000) + u32(0x10000000),  // extended pairs beyond the packet
  };
  for (const auto& packet : broken) {
    EXPECT_FALSE(decodeReply(packet).ok());
    EXPECT_FALSE(decodeDataReply(packet).has_value());
  }
}

TEST(sftpCodec, thePacketReaderSplitsAStreamAndRefusesAbsurdLengths) {
  packetReader reader;
  const std::string one = u32(5) + bytes({2}) + u32(3);
  const std::string stream = one + one;
  for (char c : stream.substr(0, 12)) reader.append(std::string(1, c));
  auto first = reader.next();
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(first->has_value());
  EXPECT_EQ(std::string(**first), bytes({2}) + u32(3));
  auto none = reader.next();
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value()) << "the second packet is not whole yet";
  reader.append(stream.substr(12));
  EXPECT_TRUE(reader.next()->has_value());

  for (std::uint32_t length : {0u, static_cast<std::uint32_t>(maxReplyBytes + 1), 0xfffffff0u}) {
    packetReader bad;
    bad.append(u32(length) + "junk");
    EXPECT_FALSE(bad.next().ok()) << length;
  }
}

TEST(sftpCodec, versionAndSpaceReplies) {
  auto version = decodeVersion(bytes({2}) + u32(3) + str("posix-rename@openssh.com") + str("1"));
  ASSERT_TRUE(version.ok());
  EXPECT_TRUE(version->hasExtension("posix-rename@openssh.com"));
  EXPECT_FALSE(version->hasExtension("statvfs@openssh.com"));
  EXPECT_FALSE(decodeVersion(bytes({2}) + u32(3) + str("dangling")).ok());

  std::string space;
  const std::uint64_t fields[11] = {4096, 1024, 100, 50, 40, 0, 0, 0, 0, 0, 255};
  for (std::uint64_t f : fields) space += u32(static_cast<std::uint32_t>(f >> 32)) + u32(static_cast<std::uint32_t>(f));
  auto decoded = decodeSpace(space);
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(decoded->availableBytes(), 40u * 1024);
  EXPECT_FALSE(decodeSpace(space.substr(1)).ok());
}

}  // namespace
}  // namespace tesslin::sftp
