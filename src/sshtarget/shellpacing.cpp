#include "sshtarget/shellpacing.h"

#include <utility>

namespace tesslin {

outputPacing::outputPacing(boost::asio::any_io_executor strand, std::shared_ptr<wakeSignal> bell,
                           std::chrono::steady_clock::duration grace)
    : bell_(std::move(bell)), grace_(grace), graceTimer_(std::move(strand)) {}

void outputPacing::startRounds() {
  overdue_ = phase_ == phase::graceOver;
  phase_ = phase::reading;
}

bool outputPacing::shouldPause(const std::function<bool()>& backedUp) {
  if (overdue_) return false;
  // Marked before the look, so that a resume() between the look and the pause rings.
  wantsRoom_.store(true);
  if (backedUp()) return true;
  wantsRoom_.store(false);
  return false;
}

void outputPacing::beginPause() {
  if (std::exchange(readSincePause_, false)) pausedSince_ = std::chrono::steady_clock::now();
  phase_ = phase::paused;
  if (!graceArmed_) armGrace(pausedSince_ + grace_);
}

void outputPacing::endPause() {
  if (phase_ == phase::paused) phase_ = phase::reading;
}

void outputPacing::resume() {
  if (wantsRoom_.exchange(false)) bell_->notify();
}

void outputPacing::stop() {
  wantsRoom_.store(false);
  graceTimer_.cancel();
}

void outputPacing::armGrace(std::chrono::steady_clock::time_point at) {
  graceArmed_ = true;
  graceTimer_.expires_at(at);
  graceTimer_.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
    auto self = weak.lock();
    if (!self) return;
    self->graceArmed_ = false;
    if (ec || self->phase_ != phase::paused) return;
    const auto due = self->pausedSince_ + self->grace_;
    if (std::chrono::steady_clock::now() >= due) {
      self->phase_ = phase::graceOver;
      self->bell_->notify();
    } else {
      self->armGrace(due);
    }
  });
}

}  // namespace tesslin
