#pragma once

#include <memory>

#include "host/host_system.h"
#include "host/sound_source.h"

namespace pelmar {

// "pelmar-mic-v1": the viewer's microphone frames, played into the virtual cable.
std::unique_ptr<MicrophoneHandler> make_microphone_handler(DataLink& link,
                                                           const HostSystem& system);
// "pelmar-mic-demand-v1": tells the viewer whether a program wants to hear its microphone.
std::unique_ptr<MicrophoneHandler> make_microphone_demand_handler(DataLink& link);

}  // namespace pelmar
