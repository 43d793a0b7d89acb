#pragma once

#include "base/clock.h"

namespace pelmar {

// When to ask an asynchronous Media Foundation transform for the output that waited behind a
// change of format. The page on asynchronous MFTs
// (learn.microsoft.com/en-us/windows/win32/medfound/asynchronous-mfts): "For each
// METransformHaveOutput event, the client calls ProcessOutput", "If the client calls ProcessOutput
// at any other time, the method returns E_UNEXPECTED" and "An asynchronous MFT must support
// dynamic format changes". The announcement that the change answered is spent, so such a
// transform announces the waiting output again, and it is asked for then. One that has announced
// nothing a while after the new type was set is asked once all the same, since nothing else would
// bring that output out. The thread of its transform only.
class FormatChangeWait {
 public:
  // How long a transform may take to announce the waiting output again.
  static constexpr Milliseconds kAnnouncementWait{50};

  // The new output type is set. Returns the number of changes since the last output.
  int changed(TimePoint now) {
    state_ = State::awaiting;
    changedAt_ = now;
    return ++changesInARow_;
  }

  // Whether the transform has yet to announce the output since the change, so that its events
  // need reading.
  bool awaitsAnnouncement() const { return state_ == State::awaiting || state_ == State::refused; }

  // Call once the waiting events have been read: whether to ask for the output unannounced now.
  bool asksUnannounced(TimePoint now) {
    if (state_ != State::awaiting || now - changedAt_ < kAnnouncementWait) return false;
    state_ = State::askedUnannounced;
    return true;
  }

  // ProcessOutput answered E_UNEXPECTED. Whether the contract explains it: the output was asked
  // for before it was announced, or an announcement was answered that stood for an output already
  // taken that way.
  bool excusesRefusal() {
    switch (state_) {
      case State::askedUnannounced:
        // It refuses until it announces, which it will.
        state_ = State::refused;
        return true;
      case State::tookUnannounced:
        state_ = State::settled;
        return true;
      default:
        return false;
    }
  }

  // ProcessOutput gave an output.
  void delivered() {
    state_ = state_ == State::askedUnannounced ? State::tookUnannounced : State::settled;
    changesInARow_ = 0;
  }

 private:
  enum class State { settled, awaiting, askedUnannounced, refused, tookUnannounced };

  State state_ = State::settled;
  TimePoint changedAt_;
  int changesInARow_ = 0;
};

}  // namespace pelmar
