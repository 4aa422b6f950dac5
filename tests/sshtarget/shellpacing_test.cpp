// Output pacing of the shell's reader, without an SSH server: the test plays the reader.
#include "sshtarget/shellpacing.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <chrono>
#include <memory>
#include <thread>

namespace tesslin {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A reader's strand, its doorbell and its pacing. The test thread runs the loop, so the
// calls it makes between runs are on the strand. One waiter listens to the doorbell for
// the whole test and counts its rings.
struct pacedReader {
  explicit pacedReader(std::chrono::steady_clock::duration grace)
      : pacing(std::make_shared<outputPacing>(strand, bell, grace)) {
    asio::co_spawn(
        strand,
        [this]() -> asio::awaitable<void> {
          for (;;) {
            co_await bell->wait();
            ++rang;
          }
        },
        asio::detached);
    io.poll();
  }

  // True when the doorbell rang within `limit`, as it would wake the paused reader.
  bool rings(std::chrono::steady_clock::duration limit) {
    const int before = rang;
    const auto until = std::chrono::steady_clock::now() + limit;
    while (rang == before && std::chrono::steady_clock::now() < until) {
      io.restart();
      io.run_one_until(until);
    }
    return rang != before;
  }

  // Starts a set of rounds and pauses when the viewers say so; true when it paused.
  bool pauseIfBackedUp(bool backedUp) {
    pacing->startRounds();
    if (!pacing->shouldPause([backedUp] { return backedUp; })) return false;
    pacing->beginPause();
    return true;
  }

  asio::io_context io;
  asio::any_io_executor strand = asio::make_strand(io);
  std::shared_ptr<wakeSignal> bell = std::make_shared<wakeSignal>(strand);
  std::shared_ptr<outputPacing> pacing;
  int rang = 0;
};

TEST(outputPacing, aPausedReaderWaitsForRoomAndAResumeFromAnyThreadWakesIt) {
  pacedReader reader(1h);
  EXPECT_FALSE(reader.pauseIfBackedUp(false)) << "a viewer with room keeps the reader going";
  reader.pacing->resume();  // nobody paused: nothing to wake

  ASSERT_TRUE(reader.pauseIfBackedUp(true));
  EXPECT_FALSE(reader.rings(100ms)) << "paused until room or the grace";
  std::thread viewer([&] { reader.pacing->resume(); });
  viewer.join();
  EXPECT_TRUE(reader.rings(5s)) << "room wakes the reader";
  reader.pacing->endPause();
  EXPECT_FALSE(reader.pauseIfBackedUp(false));
}

TEST(outputPacing, aResumeBetweenTheLookAndThePauseIsNotLost) {
  pacedReader reader(1h);
  reader.pacing->startRounds();
  // The last viewer reports room while the reader is still looking.
  ASSERT_TRUE(reader.pacing->shouldPause([&] {
    reader.pacing->resume();
    return true;
  }));
  reader.pacing->beginPause();
  EXPECT_TRUE(reader.rings(5s));
}

TEST(outputPacing, theGraceEndsAPauseAndTheNextSetReadsWhateverTheViewersSay) {
  pacedReader reader(50ms);
  ASSERT_TRUE(reader.pauseIfBackedUp(true));
  ASSERT_TRUE(reader.rings(5s)) << "nobody reported room, and the grace ran out";
  reader.pacing->endPause();
  reader.pacing->startRounds();
  for (int round = 0; round < 16; ++round) {
    EXPECT_FALSE(reader.pacing->shouldPause([] { return true; })) << "round " << round;
    reader.pacing->noteRead();
  }
  EXPECT_TRUE(reader.pauseIfBackedUp(true)) << "one set only; then the viewers count again";
}

// A writer or another wake-up ends the wait, the viewers are still backed up, and the
// reader pauses again without having read: the grace still counts from the first pause.
TEST(outputPacing, wakeUpsThatFindTheViewersBackedUpDoNotPostponeTheGrace) {
  pacedReader reader(300ms);
  const auto giveUp = std::chrono::steady_clock::now() + 10s;
  bool overdue = false;
  while (!overdue && std::chrono::steady_clock::now() < giveUp) {
    if (!reader.pauseIfBackedUp(true)) {
      overdue = true;
      break;
    }
    (void)reader.rings(50ms);
    reader.pacing->endPause();
  }
  EXPECT_TRUE(overdue) << "the grace never ran out while the reader kept waking";
}

}  // namespace
}  // namespace tesslin
