#include "host/system_sound.h"

namespace pelmar {

Json audio_output_status(const std::string& sessionID, const std::string& epoch,
                         const SoundState& state) {
  Json status = {{"sessionID", sessionID},
                 {"epoch", epoch},
                 {"available", state.isolationAvailable},
                 {"active", state.isolated}};
  if (!state.notice.empty()) status["notice"] = state.notice;
  return status;
}

}  // namespace pelmar
