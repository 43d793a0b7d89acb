#pragma once

#include <memory>

#include "host/sound_source.h"

namespace pelmar {

// The PC's own sound for the viewer, with its speakers silenced on request, and the viewer's
// microphone played into the virtual cable.
std::unique_ptr<SoundSource> make_system_sound();

// What the viewer is told about speaker isolation: "windowsAudioOutputStatus".
Json audio_output_status(const std::string& sessionID, const std::string& epoch,
                         const SoundState& state);

}  // namespace pelmar
