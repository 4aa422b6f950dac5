// The service as a process: started with a chosen environment on a loopback port the
// system picks, checked through its log lines, its exit status and real HTTP(S) requests.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>

#include "support/childprocess.h"
#include "support/httpclient.h"
#include "support/service_process.h"

namespace tesslin {
namespace {

using namespace std::chrono_literals;
using testing::builtProgram;
using testing::childProcess;
using testing::httpConnection;
using testing::httpGet;
using testing::tempDirectory;
using testing::withoutLogStamp;

// Shared by the service and the token tool, so that tokens minted here verify there. At 27
// characters it clears the 16-character minimum that startWithoutUsableSecret checks.
const std::string secret = "e2e-token-secret-0123456789";

// The environment of a child: the given variables plus the sanitizer settings.
std::vector<std::string> childEnvironment(std::vector<std::string> variables) {
  return testing::serviceEnvironment(std::move(variables));
}

// The port named by a "listening on <scheme>://127.0.0.1:<port>" line; 0 when the line
// does not have that form.
int listeningPort(const std::optional<std::string>& line, const std::string& scheme) {
  // A wait that timed out arrives as an empty optional and becomes 0 too, so callers need only one
  // check, port > 0.
  if (!line) return 0;
  const std::string text = withoutLogStamp(*line);
  const std::string prefix = "[tesslin] listening on " + scheme + "://127.0.0.1:";
  if (!text.starts_with(prefix)) return 0;
  return std::atoi(text.c_str() + prefix.size());
}

// A running service on a port the system picks; killed by its pid when the object goes.
struct runningService {
  // Declared before process and therefore destroyed after it: the directory handed to the child
  // outlives the child's handle.
  tempDirectory root;
  int port = 0;
  std::unique_ptr<childProcess> process;

  // Returns only after the listening line has appeared or 30 seconds have passed. A failed start
  // is recorded with EXPECT, because ASSERT returns from its function and cannot be used in a
  // constructor. The test then goes on with port 0. Pass tls = true when the service is meant to
  // come up with HTTPS, or the scheme will not match and port stays 0.
  explicit runningService(std::vector<std::string> variables, bool tls = false) {
    variables.push_back("TESSLIN_PORT=0");
    process = std::make_unique<childProcess>(builtProgram("tesslin"), std::vector<std::string>{},
                                             childEnvironment(variables), root.path());
    // Written once the socket listens, with the port picked.
    auto line = process->waitForErrorLine("listening on", 30s);
    port = listeningPort(line, tls ? "https" : "http");
    EXPECT_GT(port, 0) << process->standardError();
  }
};

// Runs the real tool with the shared secret, so a page test also proves that tool and service
// agree on the token format. The token is bound to uid and ip, and a caller must present it from
// that ip. A failing tool is recorded by EXPECT and the test continues with whatever was printed.
std::string mintWithTool(const std::string& uid, const std::string& ip, const std::string& seconds = "60") {
  std::string out;
  int status = testing::runProgram(builtProgram("tesslin-token"), {uid, ip, seconds},
                                   childEnvironment({"TESSLIN_TOKEN_SECRET=" + secret}), &out);
  EXPECT_EQ(status, 0);
  // The tool ends its output with a newline, which would break the request line once the token is
  // put into a URL.
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

TEST(serviceProcess, listensOnLoopback9393WhenNothingIsSet) {
  tempDirectory root;
  // Only the listening line matters here; whether 9393 is free on this machine does not.
  childProcess service(builtProgram("tesslin"), {}, childEnvironment({"TESSLIN_TOKEN_SECRET=" + secret}), root.path());
  auto line = service.waitForErrorLine("listening on", 30s);
  ASSERT_TRUE(line) << service.standardError();
  EXPECT_EQ(withoutLogStamp(*line), "[tesslin] listening on http://127.0.0.1:9393");
}

// The service runs itself again, as the same process, without glibc's per-thread cache of
// freed blocks; a setting of the cache given to it is kept.
TEST(serviceProcess, runsWithoutThePerThreadMallocCacheUnlessItIsSized) {
  // /proc/<pid>/environ shows the environment the process was executed with, not later setenv
  // calls. Finding the setting there under the child's original pid shows that the program was
  // executed again in place.
  auto environmentOf = [](pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/environ");
    std::string all((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    return all;
  };
  {
    runningService service({"TESSLIN_TOKEN_SECRET=" + secret});
    // Entries in environ end with a NUL byte. Including it in the search makes the value match
    // whole, so a count of 2 would not be satisfied by 20.
    EXPECT_NE(environmentOf(service.process->pid()).find(std::string("GLIBC_TUNABLES=glibc.malloc.tcache_count=0") + '\0'),
              std::string::npos);
    // The service must still come up and answer after it has run itself again.
    auto reply = httpGet(service.port, "/healthz");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
  }
  {
    runningService service({"TESSLIN_TOKEN_SECRET=" + secret, "GLIBC_TUNABLES=glibc.malloc.tcache_count=2"});
    EXPECT_NE(environmentOf(service.process->pid()).find(std::string("GLIBC_TUNABLES=glibc.malloc.tcache_count=2") + '\0'),
              std::string::npos);
  }
}

TEST(serviceProcess, startWithoutUsableSecretIsFatal) {
  const std::string fatal = "missing TESSLIN_TOKEN_SECRET or SESSION_SECRET (must be >= 16 chars)";
  // No secret at all, one of blanks only, and one of 15 bytes, just below the minimum of 16. The
  // last also sets a long enough SESSION_SECRET, which shows that a too short TESSLIN_TOKEN_SECRET
  // is an error and does not fall back to the other variable.
  std::vector<std::vector<std::string>> environments = {
      {},
      {"TESSLIN_TOKEN_SECRET=   "},
      {"TESSLIN_TOKEN_SECRET=fifteen-bytes..", "SESSION_SECRET=a-long-enough-session-secret"},
  };
  for (const auto& variables : environments) {
    tempDirectory root;
    childProcess service(builtProgram("tesslin"), {}, childEnvironment(variables), root.path());
    EXPECT_EQ(service.waitForExit(30s), 1);
    auto line = service.waitForErrorLine("missing", 1s);
    ASSERT_TRUE(line) << service.standardError();
    EXPECT_EQ(withoutLogStamp(*line), fatal);
    // The secret is checked before the address is announced, so a refused start must not look like
    // a running service in the log.
    EXPECT_EQ(service.standardError().find("listening"), std::string::npos);
  }
}

TEST(serviceProcess, healthAnswersAnyMethodWithoutToken) {
  runningService service({"TESSLIN_TOKEN_SECRET=" + secret});
  for (std::string method : {"GET", "POST", "OPTIONS"}) {
    auto reply = httpGet(service.port, "/healthz", false, {}, method);
    ASSERT_TRUE(reply) << method;
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, "ok");
    EXPECT_EQ(reply->header("Cache-Control"), "no-store");
    EXPECT_EQ(reply->header("Content-Type"), "text/plain; charset=utf-8");
  }
  // Only the exact path is open to everyone. With a trailing slash the request falls under the
  // token check.
  auto slash = httpGet(service.port, "/healthz/");
  ASSERT_TRUE(slash);
  EXPECT_EQ(slash->status, 401);
  // The WebSocket endpoint checks the token before anything else.
  auto ws = httpGet(service.port, "/ws");
  ASSERT_TRUE(ws);
  EXPECT_EQ(ws->status, 401);
  EXPECT_EQ(ws->body, "unauthorized\n");
}

// Anybody can send refused tokens as fast as the network carries them: a few lines a
// second are logged and the rest counted, for both endpoints together. The browser's own
// icon request is answered without a token and without a line.
TEST(serviceProcess, refusedTokensAreLoggedAFewASecondWithACountAndTheIconQuietly) {
  runningService service({"TESSLIN_TOKEN_SECRET=" + secret});
  auto icon = httpGet(service.port, "/favicon.ico");
  ASSERT_TRUE(icon);
  EXPECT_EQ(icon->status, 204);
  EXPECT_EQ(icon->body, "");
  EXPECT_FALSE(icon->header("Content-Length"));

  // Page requests pipelined on one connection; WebSocket requests, whose refusal ends
  // their connection, one after another.
  constexpr std::size_t pages = 300, webSockets = 50, refused = pages + webSockets;
  const auto started = std::chrono::steady_clock::now();
  httpConnection flood(service.port);
  std::string requests;
  for (std::size_t i = 0; i < pages; ++i) requests += "GET /?token=bad HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_TRUE(flood.send(requests));
  for (std::size_t i = 0; i < pages; ++i) {
    auto reply = flood.readReply();
    ASSERT_TRUE(reply) << i;
    ASSERT_EQ(reply->status, 401) << i;
  }
  for (std::size_t i = 0; i < webSockets; ++i) {
    auto reply = httpGet(service.port, "/ws?token=bad");
    ASSERT_TRUE(reply) << i;
    ASSERT_EQ(reply->status, 401) << i;
  }
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);

  std::size_t logged = 0, counted = 0;
  auto tally = [&] {
    logged = counted = 0;
    std::istringstream lines(service.process->standardError());
    const std::regex count(R"(\[tesslin\] token reject: (\d+) more in the same second, not logged)");
    for (std::string line; std::getline(lines, line);) {
      const std::string text = withoutLogStamp(line);
      std::smatch match;
      if (text.starts_with("[tesslin] index token reject: ") || text.starts_with("[tesslin] ws token reject: ")) {
        ++logged;
      } else if (std::regex_match(text, match, count)) {
        counted += std::stoul(match[1]);
      }
    }
  };
  // The count of the flood's last second comes once that second is over, without another refusal.
  for (auto until = std::chrono::steady_clock::now() + 10s;
       tally(), logged + counted < refused && std::chrono::steady_clock::now() < until;) {
    service.process->waitForQuietOutput(100ms, 200ms);
  }
  EXPECT_GT(counted, 0u);
  EXPECT_EQ(logged + counted, refused) << "the icon request is no refusal";
  // 5 a second: one second of the flood, and the one it may have reached into.
  EXPECT_GE(logged, 5u);
  EXPECT_LE(logged, 5u * static_cast<std::size_t>(seconds.count() + 2));
}

TEST(serviceProcess, dotEnvInThePanelRootConfiguresTheService) {
  tempDirectory panel;
  // Port 0 from the file: the line names a picked port, not the default 9393.
  panel.write(".env", "# generated\nTESSLIN_TOKEN_SECRET=\"" + secret + "\"\nTESSLIN_PORT=0\n");
  // The service starts with a directory that holds no .env, so the file can be found only through
  // TESSLIN_PANEL_ROOT.
  tempDirectory elsewhere;
  // Started directly, because runningService would put TESSLIN_PORT=0 into the environment and
  // hide whether the port in the file was read.
  childProcess service(builtProgram("tesslin"), {}, childEnvironment({"TESSLIN_PANEL_ROOT=" + panel.path()}),
                       elsewhere.path());
  auto line = service.waitForErrorLine("listening on", 30s);
  ASSERT_TRUE(line) << service.standardError();
  const int port = listeningPort(line, "http");
  ASSERT_GT(port, 0) << *line;
  EXPECT_NE(port, 9393);
  // The tool gets the secret without quotes. A 200 therefore also proves that the service strips
  // the quotes around the value in the file.
  auto reply = httpGet(port, "/?token=" + mintWithTool("7", "127.0.0.1"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
}

TEST(serviceProcess, pageAnswers401WithoutAndTheMintedTokenGetsThePage) {
  runningService service({"TESSLIN_TOKEN_SECRET=" + secret, "TESSLIN_PUBLIC_URL=https://panel.example.com:8443"});

  auto refused = httpGet(service.port, "/robots.txt");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401);
  EXPECT_EQ(refused->body, "invalid or expired terminal token\n");
  EXPECT_EQ(refused->header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(refused->header("X-Content-Type-Options"), "nosniff");
  EXPECT_FALSE(refused->header("Content-Security-Policy"));
  auto logged = service.process->waitForErrorLine("index token reject", 10s);
  ASSERT_TRUE(logged);
  EXPECT_EQ(withoutLogStamp(*logged), "[tesslin] index token reject: invalid token format");

  std::string token = mintWithTool("42", "127.0.0.1");
  auto page = httpGet(service.port, "/?token=" + token);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(page->header("Cache-Control"), "no-store");
  EXPECT_EQ(page->header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(page->header("Referrer-Policy"), "no-referrer");
  auto csp = page->header("Content-Security-Policy");
  ASSERT_TRUE(csp);
  EXPECT_NE(csp->find("connect-src 'self' ws://panel.example.com:8443 wss://panel.example.com:8443;"),
            std::string::npos);
  EXPECT_NE(page->body.find("{\"token\":\"" + token + "\",\"wsFallback\":\"wss://panel.example.com:8443/ws\"}"),
            std::string::npos);

  // The same token from another address (through the trusted loopback proxy) is refused.
  auto moved = httpGet(service.port, "/?token=" + token, false, "X-Forwarded-For: 203.0.113.5\r\n");
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->status, 401);
}

TEST(serviceProcess, oversizedRequestIsRefusedWhileAnotherConnectionWorks) {
  runningService service({"TESSLIN_TOKEN_SECRET=" + secret});
  // This connection is opened and used before the oversized request and again after it, so the
  // last check covers a connection that was already established.
  httpConnection other(service.port);
  ASSERT_TRUE(other.send("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(other.readReply());

  httpConnection big(service.port);
  // The result of send is ignored on purpose: the service may stop reading and close before all 64
  // KiB of the cookie are written.
  big.send("GET /healthz HTTP/1.1\r\nHost: x\r\nCookie: " + std::string(64 * 1024, 'c') + "\r\n\r\n");
  auto refused = big.readReply();
  // Closing a socket with unread input can reset the connection and discard the reply on its way.
  // No reply is therefore accepted, but one that arrives must be 431.
  if (refused) {
    EXPECT_EQ(refused->status, 431);
  }

  ASSERT_TRUE(other.send("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto reply = other.readReply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "ok");
}

TEST(serviceProcess, healthOverHTTPSWithAGeneratedCertificate) {
  tempDirectory certs;
  std::string cert = certs.file("cert.pem"), key = certs.file("key.pem");
  // Makes a self-signed certificate valid for one day, with an unencrypted key, so that the
  // service can load it without a passphrase.
  int made = testing::runProgram("/usr/bin/openssl",
                                 {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                                  "-nodes", "-days", "1", "-subj", "/CN=127.0.0.1", "-keyout", key, "-out", cert},
                                 childEnvironment({}));
  ASSERT_EQ(made, 0);
  // The value " On " also covers blanks around the switch and mixed case; both must still turn TLS
  // on.
  runningService service(
      {"TESSLIN_TOKEN_SECRET=" + secret, "ENABLE_HTTPS= On ", "SSL_CERT_PATH=" + cert, "SSL_KEY_PATH=" + key}, true);
  auto reply = httpGet(service.port, "/healthz", true);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, "ok");
  // Plain HTTP on the TLS port gets no answer.
  EXPECT_FALSE(httpGet(service.port, "/healthz", false));
}

TEST(serviceProcess, httpsWithoutKeyFileServesPlainHTTP) {
  // SSL_KEY_PATH is not set. HTTPS is then left off and the missing certificate file does no harm,
  // whereas listenFailureIsFatal sets both paths and expects the start to fail.
  runningService service({"TESSLIN_TOKEN_SECRET=" + secret, "ENABLE_HTTPS=true", "SSL_CERT_PATH=/nonexistent.pem"});
  auto reply = httpGet(service.port, "/healthz");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "ok");
}

TEST(serviceProcess, listenFailureIsFatal) {
  // The port is held by the first service.
  runningService holder({"TESSLIN_TOKEN_SECRET=" + secret});
  std::string bind = "127.0.0.1:" + std::to_string(holder.port);
  struct testCase {
    std::vector<std::string> variables;
    std::string wantFatal;
  } cases[] = {
      {{"TESSLIN_BIND=" + bind, "TESSLIN_PORT=1"}, "server failed: listen tcp " + bind + ": bind: address already in use"},
      {{"TESSLIN_BIND=nonsense"}, "server failed: listen tcp nonsense: address nonsense: missing port in address"},
      // The certificate is loaded before the port is bound, so port 1 is never tried.
      {{"TESSLIN_PORT=1", "ENABLE_HTTPS=1",
        "SSL_CERT_PATH=/nonexistent/cert.pem", "SSL_KEY_PATH=/nonexistent/key.pem"},
       "server failed: tls: loading certificate /nonexistent/cert.pem: "},
  };
  for (auto& c : cases) {
    tempDirectory root;
    // Without a usable secret the service would exit with the same status 1 before it ever tried
    // to listen.
    c.variables.push_back("TESSLIN_TOKEN_SECRET=" + secret);
    childProcess service(builtProgram("tesslin"), {}, childEnvironment(c.variables), root.path());
    EXPECT_EQ(service.waitForExit(30s), 1);
    // The address is announced even when listening on it then fails, so this line alone does not
    // prove a bound port.
    EXPECT_TRUE(service.waitForErrorLine("listening on", 1s)) << service.standardError();
    auto line = service.waitForErrorLine("server failed", 1s);
    ASSERT_TRUE(line) << service.standardError();
    // Only the beginning is compared, since the certificate case ends in a reason that is left
    // open here.
    EXPECT_EQ(withoutLogStamp(*line).substr(0, c.wantFatal.size()), c.wantFatal);
  }
}

TEST(tokenTool, mintsWithTheDerivedSecretToo) {
  // The service derives its secret from SESSION_SECRET; the tool must do the same.
  runningService service({"SESSION_SECRET=panel-session-secret"});
  std::string out;
  int status = testing::runProgram(builtProgram("tesslin-token"), {"9", "127.0.0.1", "60"},
                                   childEnvironment({"SESSION_SECRET=panel-session-secret"}), &out);
  ASSERT_EQ(status, 0);
  out.pop_back();
  auto reply = httpGet(service.port, "/?token=" + out);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);

  // Status 2 stands for missing arguments and 1 for a missing secret. The second call leaves out
  // the seconds and still gets as far as the secret, so that argument is optional.
  EXPECT_EQ(testing::runProgram(builtProgram("tesslin-token"), {"9"}, childEnvironment({"SESSION_SECRET=x"})), 2);
  EXPECT_EQ(testing::runProgram(builtProgram("tesslin-token"), {"9", "127.0.0.1"}, childEnvironment({})), 1);
}

}  // namespace
}  // namespace tesslin
