// A hostile SSH server's file transfer against the real service: one that answers the
// version and then never again, and one that answers with a packet announcing 4 GB.
// The transfer ends with its reason, the service's memory stays put, and the terminal
// of the same session goes on answering.
#include <gtest/gtest.h>

#include "hostile/hostile.h"
#include "support/asyncssh_server.h"
#include "support/file_client.h"
#include "support/ws_client.h"

namespace tesslin {
namespace {

using namespace std::chrono_literals;
using hostile::serviceProcess;
using testing::asyncsshServer;
using testing::wsTestClient;

struct hostileFilesCase {
  std::string scenario;
  std::string errorHas;
};

class hostileFiles : public ::testing::TestWithParam<hostileFilesCase> {};

TEST_P(hostileFiles, aTransferEndsWithItsReasonAndTheTerminalGoesOn) {
  asyncsshServer ssh(GetParam().scenario);
  ASSERT_TRUE(ssh.ready()) << ssh.failure();
  serviceProcess service;
  ASSERT_TRUE(service.started);
  wsTestClient terminal;
  auto key = testing::attachForFiles(terminal, service.port, hostile::tokenFor("u1"),
                                     "ssh " + asyncsshServer::user() + "@127.0.0.1 -p " + std::to_string(ssh.port()),
                                     asyncsshServer::password(), "hostile-files-1");
  ASSERT_TRUE(key.ok()) << key.err().message();
  testing::expectOutput(terminal, "ready");
  const long before = service.residentKiB();

  // The upload waits on the server; meanwhile the terminal answers at once.
  std::optional<result<testing::transferEnd>> upload;
  std::thread transfer([&] {
    upload = testing::uploadThrough(service.port, *key, "x.bin", 1 << 20,
                                    [](std::uint64_t at, char* out, std::size_t n) { testing::fillPattern(at, out, n); },
                                    {.dir = "/tmp", .limit = 90s});
  });
  std::this_thread::sleep_for(500ms);
  ASSERT_TRUE(terminal.send({.Type = "input", .Data = "echo during-transfer\r"}).ok());
  testing::expectOutput(terminal, "during-transfer", 5s);
  transfer.join();
  ASSERT_TRUE(upload && upload->ok()) << (upload ? upload->err().message() : "no result");
  EXPECT_EQ((*upload)->outcome, "failed");
  EXPECT_NE((*upload)->error.find(GetParam().errorHas), std::string::npos) << (*upload)->error;

  ASSERT_TRUE(terminal.send({.Type = "input", .Data = "echo after-transfer\r"}).ok());
  testing::expectOutput(terminal, "after-transfer", 5s);
  EXPECT_LT(service.residentKiB() - before, 16 * 1024);
  EXPECT_TRUE(service.alive());
}

INSTANTIATE_TEST_SUITE_P(
    servers, hostileFiles,
    ::testing::Values(hostileFilesCase{"sftp-stall", "the server stopped answering file requests"},
                      hostileFilesCase{"sftp-junk", "malformed file transfer reply"}),
    [](const ::testing::TestParamInfo<hostileFilesCase>& info) {
      std::string name = info.param.scenario;
      std::erase(name, '-');
      return name;
    });

}  // namespace
}  // namespace tesslin
