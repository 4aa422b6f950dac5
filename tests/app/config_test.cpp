#include "app/config.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

#include "app/detail/config.h"
#include "support/childprocess.h"
#include "support/logcapture.h"

namespace tesslin {
namespace {

using testing::tempDirectory;

// Sets (or, for nothing, unsets) variables for one test and restores them after.
class scopedEnvironment {
 public:
  // The old value is saved before the new one is set, and map keys are unique, so no name is saved
  // twice with a test value. Unset is saved as nullopt, which keeps it apart from set but empty.
  explicit scopedEnvironment(std::map<std::string, std::optional<std::string>> values) {
    for (const auto& [name, value] : values) {
      const char* old = std::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
      set(name, value);
    }
  }
  // Also undoes what the tested code set under these names, such as a pair loaded from a .env
  // file. A name missing from the map would leak into later tests. Nested guards unwind innermost
  // first, so the outer guard's values come back in between.
  ~scopedEnvironment() {
    for (const auto& [name, value] : saved_) set(name, value);
  }

 private:
  static void set(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
      setenv(name.c_str(), value->c_str(), 1);
    } else {
      // Setting "" instead would leave the variable existing, which the .env loader treats as
      // taken.
      unsetenv(name.c_str());
    }
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

// Copies the text at once, because a later setenv or unsetenv may invalidate the pointer getenv
// returned.
std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::optional<std::string>(value) : std::nullopt;
}

TEST(dotEnv, readsPairsAndLeavesExistingVariablesAlone) {
  // Holds the names the file below may define, so that they start unset and are removed
  // afterwards. "export TDE_EXPORTED" really contains the space: the loader takes no notice of the
  // shell keyword, and setenv refuses only empty names and names with '='.
  std::vector<std::string> names = {"TDE_PLAIN", "TDE_DOUBLE", "TDE_SINGLE", "TDE_LONE", "TDE_MIXED", "TDE_SPACED",
                                    "TDE_EXISTING", "TDE_EMPTY_EXISTING", "TDE_INNER", "TDE_EMPTY", "TDE_CRLF",
                                    "TDE_EQUALS", "export TDE_EXPORTED", "TDE_FIRST", "TDE_COMMENT"};
  std::map<std::string, std::optional<std::string>> clean;
  for (const auto& name : names) clean[name] = std::nullopt;
  clean["TDE_EXISTING"] = "from environment";
  // Set but empty still counts as existing, so the file's value must not replace it.
  clean["TDE_EMPTY_EXISTING"] = "";
  scopedEnvironment guard(clean);

  tempDirectory dir;
  dir.write(".env",
            "# a comment\r\n"
            "TDE_PLAIN=value\r\n"
            "  TDE_DOUBLE = \"quoted value\"  \n"
            "TDE_SINGLE='single'\n"
            "TDE_LONE=\"\n"
            "TDE_MIXED=\"mixed'\n"
            "TDE_SPACED=  a b  \n"
            "TDE_EXISTING=from file\n"
            "TDE_EMPTY_EXISTING=from file\n"
            "TDE_INNER=\"\"x\"\"\n"
            "TDE_EMPTY=\n"
            "TDE_CRLF=crlf\r\n"
            "TDE_EQUALS=a=b=c\n"
            "=no key\n"
            "no equals sign\n"
            "export TDE_EXPORTED=1\n"
            "TDE_FIRST=one\n"
            "TDE_FIRST=two\n"
            "TDE_COMMENT=v # not a comment\n"
            "   # indented comment=1\n");
  // The lines with no key or no equals sign are passed over; they don't fail the load.
  ASSERT_TRUE(loadDotEnv(dir.file(".env")));
  // One matching pair of quotes is removed: ""x"" becomes "x" with its inner quotes. A lone quote
  // can't be both ends of a pair, and mixed quotes don't match, so both stay. The split is at the
  // first '=', giving a=b=c. TDE_FIRST stays "one" because, once set, it is an existing variable
  // when the second line comes.
  std::map<std::string, std::optional<std::string>> want = {
      {"TDE_PLAIN", "value"},
      {"TDE_DOUBLE", "quoted value"},
      {"TDE_SINGLE", "single"},
      {"TDE_LONE", "\""},
      {"TDE_MIXED", "\"mixed'"},
      {"TDE_SPACED", "a b"},
      {"TDE_EXISTING", "from environment"},
      {"TDE_EMPTY_EXISTING", ""},
      {"TDE_INNER", "\"x\""},
      {"TDE_EMPTY", ""},
      {"TDE_CRLF", "crlf"},
      {"TDE_EQUALS", "a=b=c"},
      {"export TDE_EXPORTED", "1"},
      {"TDE_FIRST", "one"},
      {"TDE_COMMENT", "v # not a comment"},
  };
  for (const auto& [name, value] : want) EXPECT_EQ(env(name.c_str()), value) << name;
}

TEST(dotEnv, missingFileIsAnError) {
  tempDirectory dir;
  auto loaded = loadDotEnv(dir.file("absent.env"));
  ASSERT_FALSE(loaded);
  EXPECT_NE(loaded.err().message().find("no such file"), std::string::npos) << loaded.err().message();
}

// The words are 1, true, on and yes, in any case and with blanks around them. Other text counts as
// false without an error, even "y" or "enabled".
TEST(boolEnv, onlyTheFourWordsMeanTrue) {
  struct testCase {
    std::optional<std::string> value;
    bool want;
  } cases[] = {
      {"1", true},     {"true", true}, {" On ", true},    {"TRUE", true},    {"YES", true}, {"\ton\n", true},
      {std::nullopt, false}, {"", false}, {"y", false}, {"2", false}, {"enabled", false}, {"off", false},
      {"0", false},
  };
  for (const auto& c : cases) {
    // Built anew for each row, so the variable is restored before the next value is tried.
    scopedEnvironment guard({{"TESSLIN_TEST_BOOL", c.value}});
    EXPECT_EQ(parseBoolEnv("TESSLIN_TEST_BOOL"), c.want) << c.value.value_or("<unset>");
  }
}

TEST(websocketURL, fallbackAndOriginFromThePublicURLs) {
  struct testCase {
    std::string publicURL, wsPublicURL, wantFallback, wantOrigin;
  } cases[] = {
      {"", "", "", ""},
      {"", "term.example.com:8443", "ws://term.example.com:8443/ws", "ws://term.example.com:8443"},
      {"", "WSS://term.example.com/terminal/socket?x=1#frag", "wss://term.example.com/terminal/socket",
       "wss://term.example.com"},
      {"", "wss://term.example.com", "wss://term.example.com/ws", "wss://term.example.com"},
      {"", " ws://user:pw@h:1/p ", "ws://user:pw@h:1/p", "ws://h:1"},
      {"https://panel.example.com", "ws:///nohost", "wss://panel.example.com/ws", "wss://panel.example.com"},
      {"https://panel.example.com:8443/panel/path?q=1", "", "wss://panel.example.com:8443/ws",
       "wss://panel.example.com:8443"},
      {"HTTPS://Panel.example.com", "", "wss://Panel.example.com/ws", "wss://Panel.example.com"},
      {"panel.example.com:8080", "", "ws://panel.example.com:8080/ws", "ws://panel.example.com:8080"},
      {"http://127.0.0.1:9393", "", "ws://127.0.0.1:9393/ws", "ws://127.0.0.1:9393"},
      {"http://user@[2001:db8::1]:9393/", "", "ws://[2001:db8::1]:9393/ws", "ws://[2001:db8::1]:9393"},
      {"http://", "", "", ""},
  };
  for (const auto& c : cases) {
    std::string fallback = buildWSFallbackURL(c.publicURL, c.wsPublicURL);
    EXPECT_EQ(fallback, c.wantFallback) << c.publicURL << " | " << c.wsPublicURL;
    EXPECT_EQ(websocketOrigin(fallback), c.wantOrigin) << fallback;
  }
}

TEST(websocketURL, normalizeAndOriginRefuseWhatHasNoHost) {
  EXPECT_EQ(normalizeWSURL("   "), std::nullopt);
  EXPECT_EQ(normalizeWSURL("ws://"), std::nullopt);
  // A bare "/" is a path of its own and stays; "/ws" is added where the path is missing
  // altogether.
  EXPECT_EQ(normalizeWSURL("ws://h/"), "ws://h/");
  EXPECT_EQ(websocketOrigin("https://h:1/ws"), "");
  EXPECT_EQ(websocketOrigin("/ws"), "");
  EXPECT_EQ(websocketOrigin(""), "");
}

TEST(startUpConfig, readsEveryVariable) {
  // Must be in place before the configuration is built, since the last check wants the complete
  // list of logged lines.
  testing::logCapture log;
  scopedEnvironment guard({{"TESSLIN_BIND", std::nullopt},
                           {"TESSLIN_PORT", " 9500 "},
                           {"TESSLIN_TOKEN_SECRET", std::nullopt},
                           {"SESSION_SECRET", " s "},
                           {"ENABLE_HTTPS", "yes"},
                           {"SSL_CERT_PATH", "/etc/cert.pem"},
                           {"SSL_KEY_PATH", ""},
                           {"TESSLIN_PUBLIC_URL", "https://panel.example.com:8443/x"},
                           {"TESSLIN_WS_PUBLIC_URL", std::nullopt},
                           {"TESSLIN_ALLOWED_HOSTS", " Host-A.example ,, 10.0.0.1 , \u00c9COLE.example,host-a.example"},
                           {"TESSLIN_TRUSTED_PROXIES", "10.0.0.0/8, bogus"}});
  auto config = buildAppConfig("/srv/panel");
  ASSERT_TRUE(config) << config.err().message();
  EXPECT_EQ(config->PanelRoot, "/srv/panel");
  EXPECT_EQ(config->BindAddr, "127.0.0.1:9500");
  // The raw " s " is far below 16 characters, yet the result has 64: a session secret is not used
  // as it stands, and its own length is not held to the minimum.
  EXPECT_EQ(config->Secret.size(), 64u);
  EXPECT_FALSE(config->UseTLS);  // no key file
  EXPECT_EQ(config->TLSCert, "/etc/cert.pem");
  EXPECT_EQ(config->WSFallback, "wss://panel.example.com:8443/ws");
  EXPECT_EQ(config->WSOrigin, "wss://panel.example.com:8443");
  EXPECT_EQ(config->AllowedHosts,
            (std::vector<std::string>{"host-a.example", "10.0.0.1", "\u00e9cole.example", "host-a.example"}));
  // A bad proxy entry is logged and skipped, unlike a bad denied network, which stops the start.
  ASSERT_EQ(config->TrustedProxies.size(), 1u);
  EXPECT_EQ(log.lines(), std::vector<std::string>{"[tesslin] ignoring unparseable TESSLIN_TRUSTED_PROXIES entry \"bogus\""});
}

TEST(startUpConfig, bindAddressDefaultsAndOverrides) {
  struct testCase {
    std::optional<std::string> bind, port;
    std::string want;
  } cases[] = {
      {std::nullopt, std::nullopt, "127.0.0.1:9393"},
      {" ", " ", "127.0.0.1:9393"},
      {std::nullopt, "8080", "127.0.0.1:8080"},
      {"0.0.0.0:7000", "8080", "0.0.0.0:7000"},
      {"not an address", std::nullopt, "not an address"},
  };
  for (const auto& c : cases) {
    scopedEnvironment guard({{"TESSLIN_BIND", c.bind},
                             {"TESSLIN_PORT", c.port},
                             {"TESSLIN_TOKEN_SECRET", "0123456789abcdef"},
                             {"ENABLE_HTTPS", "1"},
                             {"SSL_CERT_PATH", "c"},
                             {"SSL_KEY_PATH", "k"},
                             {"TESSLIN_TRUSTED_PROXIES", std::nullopt}});
    auto config = buildAppConfig("");
    ASSERT_TRUE(config);
    EXPECT_EQ(config->BindAddr, c.want);
    EXPECT_TRUE(config->UseTLS);
    // With the variable unset, two default networks apply, not an empty list.
    EXPECT_EQ(config->TrustedProxies.size(), 2u);
  }
}

// The token secret is 15 bytes, one short. The long session secret doesn't step in for it: a token
// secret that is set but too short is an error.
TEST(startUpConfig, missingOrShortSecretIsFatal) {
  scopedEnvironment guard({{"TESSLIN_TOKEN_SECRET", "fifteen-bytes.."}, {"SESSION_SECRET", "a-long-session-secret"}});
  auto config = buildAppConfig("");
  ASSERT_FALSE(config);
  EXPECT_EQ(config.err().message(), "missing TESSLIN_TOKEN_SECRET or SESSION_SECRET (must be >= 16 chars)");
}

TEST(startUpConfig, panelRootDotEnvSuppliesSettings) {
  tempDirectory dir;
  dir.write(".env", "TESSLIN_PORT=9600\nTESSLIN_TOKEN_SECRET='from-dotenv-0123456789'\nTESSLIN_PANEL_ROOT=/ignored\n");
  // The port and the secret are listed as unset so that the file can supply them, and so that the
  // values it puts into the environment are gone after the test.
  scopedEnvironment guard({{"TESSLIN_PANEL_ROOT", dir.path() + "/./"},
                           {"TESSLIN_PORT", std::nullopt},
                           {"TESSLIN_BIND", std::nullopt},
                           {"TESSLIN_TOKEN_SECRET", std::nullopt}});
  // Has to run before buildAppConfig, which finds the file's values in the environment. The root
  // comes back exactly as given, "/./" included, and the file's own TESSLIN_PANEL_ROOT loses to
  // the existing variable.
  std::string root = loadPanelEnvironment();
  EXPECT_EQ(root, dir.path() + "/./");
  auto config = buildAppConfig(root);
  ASSERT_TRUE(config);
  EXPECT_EQ(config->BindAddr, "127.0.0.1:9600");
  EXPECT_EQ(config->Secret, "from-dotenv-0123456789");
}

// Fractions and a trailing "s" are accepted, so " 2.5 " gives 2500 ms. Zero, negative numbers,
// other units, exponents and a bare "s" give nullopt.
TEST(startUpConfig, shutdownTimeoutIsPositiveSecondsAndFallsBackToFive) {
  const struct {
    const char* text;
    std::optional<std::chrono::milliseconds> expected;
  } cases[] = {
      {"5", std::chrono::milliseconds(5000)},   {" 2.5 ", std::chrono::milliseconds(2500)},
      {"10s", std::chrono::milliseconds(10000)}, {"0.25", std::chrono::milliseconds(250)},
      {"0", std::nullopt},                       {"-3", std::nullopt},
      {"5m", std::nullopt},                      {"s", std::nullopt},
      {"1e3", std::nullopt},                     {"five", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseShutdownTimeout(c.text), c.expected) << c.text;

  scopedEnvironment guard({{"TESSLIN_TOKEN_SECRET", "config-test-secret-0123456789"},
                           {"TESSLIN_SHUTDOWN_TIMEOUT", "soon"},
                           {"TESSLIN_METRICS_BIND", " 127.0.0.1:9464 "}});
  auto config = buildAppConfig("/tmp");
  ASSERT_TRUE(config);
  // "soon" doesn't parse, and the default takes its place without failing the start.
  EXPECT_EQ(config->ShutdownTimeout, defaultShutdownTimeout);
  EXPECT_EQ(config->MetricsBind, "127.0.0.1:9464");
}

TEST(startUpConfig, drainTimeoutTakesSecondsMinutesOrHoursAndFallsBackToFourHours) {
  using std::chrono::milliseconds;
  const struct {
    const char* text;
    std::optional<milliseconds> expected;
  } cases[] = {
      {"14400", milliseconds(14400000)}, {"90m", milliseconds(5400000)}, {" 4h ", milliseconds(14400000)},
      {"2.5h", milliseconds(9000000)},   {"30s", milliseconds(30000)},   {"0.5", milliseconds(500)},
      {"0h", std::nullopt},              {"-1m", std::nullopt},          {"h", std::nullopt},
      {"4d", std::nullopt},              {"4 h", std::nullopt},          {"forever", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseDrainTimeout(c.text), c.expected) << c.text;

  scopedEnvironment guard({{"TESSLIN_TOKEN_SECRET", "config-test-secret-0123456789"},
                           {"TESSLIN_DRAIN_TIMEOUT", "until done"}});
  auto config = buildAppConfig("/tmp");
  ASSERT_TRUE(config);
  EXPECT_EQ(config->DrainTimeout, defaultDrainTimeout);
}

TEST(startUpConfig, logFormatIsTextOrJsonInAnyLetterCase) {
  const struct {
    const char* text;
    std::optional<logFormat> expected;
  } cases[] = {
      {"", logFormat::text},      {"text", logFormat::text}, {" JSON ", logFormat::json},
      {"Json", logFormat::json},  {"yaml", std::nullopt},    {"json,text", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseLogFormat(c.text), c.expected) << c.text;
}

}  // namespace
}  // namespace tesslin

namespace tesslin {
namespace {

using envMap = std::map<std::string, std::optional<std::string>>;

TEST(startUpConfig, limitsHaveDefaultsAndReadTheirSettings) {
  scopedEnvironment none(envMap{{"TESSLIN_MAX_SESSIONS_PER_USER", std::nullopt},
                          {"TESSLIN_MAX_SESSIONS", std::nullopt},
                          {"TESSLIN_MAX_DIALS_PER_USER", std::nullopt},
                          {"TESSLIN_MAX_DIALS", std::nullopt},
                          {"TESSLIN_PROBES_PER_MINUTE_PER_USER", std::nullopt},
                          {"TESSLIN_PROBES_PER_MINUTE", std::nullopt},
                          {"TESSLIN_CONNECTS_PER_MINUTE_PER_USER", std::nullopt},
                          {"TESSLIN_MAX_WEBSOCKETS_PER_USER", std::nullopt},
                          {"TESSLIN_MAX_ATTACHMENTS_PER_SESSION", std::nullopt},
                          {"TESSLIN_MAX_TRANSFERS_PER_USER", std::nullopt},
                          {"TESSLIN_MAX_TRANSFERS", std::nullopt},
                          {"TESSLIN_MAX_TRANSFER_BYTES", std::nullopt}});
  auto defaults = readUsageLimits();
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->SessionsPerUser, 32u);
  EXPECT_EQ(defaults->Sessions, 1000u);
  EXPECT_EQ(defaults->DialsPerUser, 8u);
  EXPECT_EQ(defaults->ProbesPerMinutePerUser, 60u);
  EXPECT_EQ(defaults->WebSocketsPerUser, 32u);
  EXPECT_EQ(defaults->AttachmentsPerSession, 8u);
  EXPECT_EQ(defaults->TransfersPerUser, 4u);
  EXPECT_EQ(defaults->Transfers, 64u);
  EXPECT_EQ(defaults->MaxTransferBytes, 10ull << 30);
  {
    // Sizes of files go far beyond the counts' range.
    scopedEnvironment set(envMap{{"TESSLIN_MAX_TRANSFER_BYTES", "50000000000"}});
    EXPECT_EQ(readUsageLimits()->MaxTransferBytes, 50000000000ull);
  }
  {
    scopedEnvironment set(envMap{{"TESSLIN_MAX_TRANSFER_BYTES", "5 GB"}});
    auto read = readUsageLimits();
    ASSERT_FALSE(read);
    EXPECT_EQ(read.err().message(), "invalid TESSLIN_MAX_TRANSFER_BYTES: \"5 GB\"");
  }
  {
    scopedEnvironment set(envMap{{"TESSLIN_MAX_SESSIONS_PER_USER", " 3 "},
                                 {"TESSLIN_PROBES_PER_MINUTE", "0"},
                                 {"TESSLIN_MAX_ATTACHMENTS_PER_SESSION", "2"}});
    auto read = readUsageLimits();
    ASSERT_TRUE(read);
    EXPECT_EQ(read->SessionsPerUser, 3u);
    EXPECT_EQ(read->AttachmentsPerSession, 2u);
    EXPECT_EQ(read->ProbesPerMinute, 0u) << "0: no limit";
    EXPECT_EQ(read->Dials, 256u);
  }
  for (const char* bad : {"-1", "ten", "1.5", "99999999999"}) {
    scopedEnvironment set(envMap{{"TESSLIN_MAX_DIALS", bad}});
    auto read = readUsageLimits();
    ASSERT_FALSE(read) << bad;
    EXPECT_EQ(read.err().message(), std::string("invalid TESSLIN_MAX_DIALS: \"") + bad + "\"");
  }
}

TEST(startUpConfig, deniedNetworksParseCIDRAndAddressesAndRefuseAnyBadEntry) {
  auto parsed = parseDeniedNetworks(" 10.0.0.0/8, 192.0.2.7 ,, 2001:db8::/32, 10.1.2.3/16, ::ffff:198.51.100.0/120 ");
  ASSERT_TRUE(parsed) << parsed.err().message();
  ASSERT_EQ(parsed->size(), 5u);
  EXPECT_EQ((*parsed)[0].base, (std::vector<std::uint8_t>{10, 0, 0, 0}));
  EXPECT_EQ((*parsed)[0].mask, (std::vector<std::uint8_t>{255, 0, 0, 0}));
  EXPECT_EQ((*parsed)[1].mask, (std::vector<std::uint8_t>{255, 255, 255, 255}));
  EXPECT_EQ((*parsed)[2].base.size(), 16u);
  EXPECT_EQ((*parsed)[3].base, (std::vector<std::uint8_t>{10, 1, 0, 0})) << "host bits are cleared";
  EXPECT_EQ((*parsed)[4].base, (std::vector<std::uint8_t>{198, 51, 100, 0})) << "a mapped network is IPv4";
  EXPECT_EQ((*parsed)[4].mask, (std::vector<std::uint8_t>{255, 255, 255, 0}));
  EXPECT_TRUE(parseDeniedNetworks("")->empty());
  // One bad entry refuses the whole list, even after a good one. Host names and zone suffixes are
  // refused too.
  for (const char* bad : {"10.0.0.0/33", "10.0.0.0/", "nonsense", "10.0.0.0/8, example.com", "2001:db8::/129",
                          "10.0.0.0/-1", "fe80::1%eth0"}) {
    EXPECT_FALSE(parseDeniedNetworks(bad)) << bad;
  }
  scopedEnvironment set(envMap{{"TESSLIN_TOKEN_SECRET", "0123456789abcdef0123"}, {"TESSLIN_DENIED_NETWORKS", "10.0.0.0/8,x"}});
  auto config = buildAppConfig("/nonexistent");
  ASSERT_FALSE(config) << "a denied network that does not parse must not be dropped silently";
  EXPECT_EQ(config.err().message(), "invalid TESSLIN_DENIED_NETWORKS entry \"x\"");
}

TEST(startUpConfig, threadsAreACountOrTheCPUsWhenUnsetOrZero) {
  const std::pair<std::optional<std::string>, unsigned> good[] = {{std::nullopt, 0}, {"0", 0}, {" 4 ", 4}, {"1024", 1024}};
  for (const auto& [value, threads] : good) {
    scopedEnvironment set(envMap{{"TESSLIN_TOKEN_SECRET", "0123456789abcdef0123"}, {"TESSLIN_THREADS", value}});
    auto config = buildAppConfig("/nonexistent");
    ASSERT_TRUE(config) << config.err().message();
    EXPECT_EQ(config->Threads, threads);
  }
  for (const char* bad : {"-1", "two", "1025"}) {
    scopedEnvironment set(envMap{{"TESSLIN_TOKEN_SECRET", "0123456789abcdef0123"}, {"TESSLIN_THREADS", bad}});
    auto config = buildAppConfig("/nonexistent");
    ASSERT_FALSE(config) << bad;
    EXPECT_EQ(config.err().message(), std::string("invalid TESSLIN_THREADS: \"") + bad + "\"");
  }
}

}  // namespace
}  // namespace tesslin
