/*
 * Takes the links that a viewer opens for its microphone, pairs each with a handler from the sound
 * source, and passes messages and the current right on to that handler. A link comes in through
 * offer, is served by guarded callbacks and by tick, and leaves its slot when the handler's tick
 * returns false, when a newer link replaces a finished one, or on clear.
 */
#include "host/microphone_channels.h"

namespace pelmar {

bool MicrophoneChannels::microphoneAllowed() const {
  return session_.features.microphoneEligible && life_.ready() && life_.isLive() &&
         !life_.interrupted() && session_.allowed.control && session_.allowed.audio &&
         session_.screen.isShowing() && !session_.screen.withheld &&
         !session_.viewer.pauseRequested() && session_.system.onOwnDesktop();
}

void MicrophoneChannels::offer(std::unique_ptr<DataLink> link) {
  const std::string label = link->label();
  const bool isAudio = label == kMicrophoneLabel;
  auto& slot = isAudio ? microphoneChannel_ : microphoneDemandChannel_;
  if (!(isAudio || label == kMicrophoneDemandLabel) || !link->ordered() || !microphoneAllowed() ||
      (slot && !slot->link->isFinished())) {
    return;
  }

  // The old handler has to let go of the device first.
  slot.reset();
  auto handler = isAudio ? sound_.serveMicrophone(*link) : sound_.serveMicrophoneDemand(*link);
  if (!handler) return;
  // The handler refers to the link, whose address survives the move. The callbacks refer to the
  // value inside the slot, so they are set once it is in place.
  const MicrophoneChannel& channel =
      slot.emplace(MicrophoneChannel{std::move(link), std::move(handler)});
  channel.link->listen({
      .stateChanged =
          [this, &channel] {
            life_.guard([&] {
              if (channel.link->isFinished()) channel.handler->stop();
            });
          },
      .received =
          [this, &channel](ByteSpan message) {
            life_.guard([&] {
              // A right withdrawn since the last tick holds for this frame already.
              if (!microphoneAllowed()) {
                // Resetting the slot here would destroy the link in the middle of its own
                // callback. The handler is only told, and MicrophoneChannels::tick drops it later.
                channel.handler->tick(/*microphoneAllowed=*/false);
                return;
              }
              channel.handler->receive(message);
            });
          },
      .receivedText = [this, &channel] { life_.guard([&] { channel.handler->receiveText(); }); },
  });
}

void MicrophoneChannels::tick() {
  for (auto* slot : {&microphoneDemandChannel_, &microphoneChannel_}) {
    if (*slot && !(*slot)->handler->tick(microphoneAllowed())) slot->reset();
  }
}

void MicrophoneChannels::clear() {
  microphoneDemandChannel_.reset();
  microphoneChannel_.reset();
}

}  // namespace pelmar
