// Crash safety of the host-key store: a process recording many first pins at once is
// killed (SIGKILL) at random moments, again and again, on the same store file. After
// every kill the file must still be a whole file as the service writes it, and it must
// hold every pin whose check had been answered, in this round and in all earlier ones.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include "knownhosts/detail/pinkey.h"
#include "knownhosts/detail/store.h"
#include "knownhosts/detail/storefile.h"
#include "knownhosts/store.h"
#include "knownhosts/storefile.h"
#include "knownhosts/tofu.h"
#include "support/childprocess.h"
#include "support/hostkey_store.h"
#include "support/service_process.h"

namespace tesslin {
namespace {

using namespace std::chrono_literals;
using testing::builtProgram;
using testing::childProcess;

struct answeredPin {
  std::string owner;
  std::string host;
  std::string fingerprint;
};

// The "pinned" lines of the helper's output; a refusal fails the test.
std::vector<answeredPin> answeredPins(const std::string& output) {
  std::vector<answeredPin> pins;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string verdict;
    answeredPin pin;
    fields >> verdict >> pin.owner >> pin.host >> pin.fingerprint;
    EXPECT_EQ(verdict, "pinned") << line;
    if (verdict == "pinned") pins.push_back(std::move(pin));
  }
  return pins;
}

// Every answered pin is in the store, with its host record.
void expectHolds(const knownHostsStore& store, const std::vector<answeredPin>& answered) {
  for (const auto& pin : answered) {
    auto pinned = store.Pins.find(userHostKey(pin.owner, pin.host));
    ASSERT_NE(pinned, store.Pins.end()) << "lost the pin of " << pin.owner << " for " << pin.host;
    EXPECT_EQ(pinned->second, pin.fingerprint);
    auto shown = store.Global.find(pin.host);
    ASSERT_NE(shown, store.Global.end()) << "lost the host record of " << pin.host;
    EXPECT_EQ(shown->second, std::vector<std::string>{pin.fingerprint});
    EXPECT_EQ(store.GlobalContrib.at(pin.host), pin.owner);
  }
}

TEST(knownHostsCrash, killedWritersNeverLoseAnAnsweredPinOrTearTheFile) {
  constexpr int rounds = 40;
  constexpr int checksPerRound = 40;  // 41 runs of 40 stay below every cap of the store
  constexpr int threads = 8;
  const testing::panelRootStore store;
  const std::string writer = builtProgram("tesslin-pin-writer");

  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("random seed " + std::to_string(seed));
  std::mt19937 random(seed);

  std::vector<answeredPin> answered;  // over all rounds
  std::chrono::microseconds fullRun{0};
  int interrupted = 0;
  for (int round = 0; round <= rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string prefix = "r" + std::to_string(round);
    childProcess child(writer, {store.path, prefix, std::to_string(checksPerRound), std::to_string(threads)},
                       testing::serviceEnvironment({}));
    ASSERT_TRUE(child.waitForErrorLine("started", 60s)) << child.standardError();
    auto started = std::chrono::steady_clock::now();
    if (round == 0) {
      // The first run is not killed: it measures how long a whole run takes here, so
      // that the kills of the later rounds land anywhere inside one.
      ASSERT_EQ(child.waitForExit(120s), 0) << child.standardError();
      fullRun = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);
    } else {
      std::uniform_int_distribution<long> delay(0, fullRun.count());
      std::this_thread::sleep_for(std::chrono::microseconds(delay(random)));
      child.kill();
      (void)child.waitForExit(10s);  // collects what the helper wrote before it died
      if (child.standardError().find("done") == std::string::npos) ++interrupted;
    }

    auto pins = answeredPins(child.standardOutput());
    answered.insert(answered.end(), pins.begin(), pins.end());

    // The file is one whole document exactly as the store writes it, never a torn one.
    const std::string bytes = store.bytes();
    if (answered.empty()) {
      EXPECT_TRUE(bytes.empty() || decodeKnownHosts(bytes).ok());
      continue;
    }
    ASSERT_FALSE(bytes.empty()) << "the store file is missing or empty";
    auto decoded = decodeKnownHosts(bytes);
    ASSERT_TRUE(decoded) << decoded.err().message();
    EXPECT_EQ(encodeKnownHosts(*decoded), bytes) << "the file is not a complete store file";
    EXPECT_EQ(keySet(decoded->Pins).size(), decoded->PinsOrder.size());
    auto loaded = loadKnownHosts(store.path);
    ASSERT_TRUE(loaded) << loaded.err().message();
    EXPECT_EQ(*loaded, *decoded) << "the file needed repair on loading";
    expectHolds(*loaded, answered);
    if (::testing::Test::HasFatalFailure()) return;
  }
  // Kills that all came after the last check would prove nothing.
  EXPECT_GT(interrupted, 0) << "no kill landed while checks were running (a full run took "
                            << fullRun.count() << " us)";
  RecordProperty("interruptedRounds", interrupted);
  RecordProperty("answeredPins", static_cast<int>(answered.size()));
}

// Two processes recording first pins into one store file at once, as two instances of
// the service sharing a panel root do: nothing either was told is lost, nothing refused.
TEST(knownHostsCrash, twoWriterProcessesAtOnceLoseNoAnsweredPin) {
  const testing::panelRootStore store;
  const std::string writer = builtProgram("tesslin-pin-writer");
  childProcess a(writer, {store.path, "a", "120", "4"}, testing::serviceEnvironment({}));
  childProcess b(writer, {store.path, "b", "120", "4"}, testing::serviceEnvironment({}));
  ASSERT_EQ(a.waitForExit(180s), 0) << a.standardError();
  ASSERT_EQ(b.waitForExit(180s), 0) << b.standardError();

  auto answered = answeredPins(a.standardOutput());
  auto fromB = answeredPins(b.standardOutput());
  answered.insert(answered.end(), fromB.begin(), fromB.end());
  EXPECT_EQ(answered.size(), 240u);
  auto loaded = loadKnownHosts(store.path);
  ASSERT_TRUE(loaded) << loaded.err().message();
  EXPECT_EQ(loaded->Pins.size(), 240u);
  expectHolds(*loaded, answered);
}

}  // namespace
}  // namespace tesslin
