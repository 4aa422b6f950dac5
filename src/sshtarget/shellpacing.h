#pragma once
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

#include "session/signal.h"

namespace tesslin {

// Output pacing of a shell's reader. The reader pauses while every viewer of the output
// is backed up, so that the remote side is slowed down by the SSH window instead of its
// output being dropped. It reads on when a viewer reports room, or after a short grace:
// a viewer that stopped reading still sees its chunks dropped and the replay move on,
// only more slowly, until its send limit ends it.
//
// The reader, on the strand given at construction, brackets each set of read rounds with
// startRounds() and asks shouldPause() before each round; when it pauses it calls
// beginPause(), waits on its doorbell and calls endPause(). resume() may come from any
// thread. Held by a shared_ptr: the grace timer looks at it only while it lives.
class outputPacing : public std::enable_shared_from_this<outputPacing> {
 public:
  static constexpr std::chrono::milliseconds defaultGrace{200};

  // `strand` runs the reader; `bell` is the doorbell it waits on when paused.
  outputPacing(boost::asio::any_io_executor strand, std::shared_ptr<wakeSignal> bell,
               std::chrono::steady_clock::duration grace = defaultGrace);

  // A new set of read rounds. After a grace ran out the set reads every round, whatever
  // the viewers say: an SSH packet spans several socket reads.
  void startRounds();
  // Before a round: true when the reader should pause instead, because `backedUp` says
  // every viewer is backed up. A resume() that races with the look is not lost.
  bool shouldPause(const std::function<bool()>& backedUp);
  // A round was read.
  void noteRead() { readSincePause_ = true; }

  // The reader pauses. The grace counts from the start of a pause that followed a read,
  // not from a wake-up that found everything still backed up.
  void beginPause();
  // The reader woke from its pause, for whatever reason.
  void endPause();

  // Room for output again: a paused reader is woken. Any thread; cheap when the reader
  // is not paused.
  void resume();
  // The reader is done: no more wake-ups.
  void stop();

 private:
  enum class phase { reading, paused, graceOver };
  void armGrace(std::chrono::steady_clock::time_point at);

  std::shared_ptr<wakeSignal> bell_;
  const std::chrono::steady_clock::duration grace_;
  boost::asio::steady_timer graceTimer_;
  phase phase_ = phase::reading;
  // The current set of rounds ignores the viewers.
  bool overdue_ = false;
  bool readSincePause_ = true;
  // One grace timer serves every pause; a resume leaves it running, and when it fires it
  // looks at the pause in progress, if any.
  bool graceArmed_ = false;
  std::chrono::steady_clock::time_point pausedSince_;
  // Set before the viewers are asked, cleared by resume(): tells resume() to ring.
  std::atomic<bool> wantsRoom_{false};
};

}  // namespace tesslin
