#pragma once

#include <functional>
#include <memory>

#include "capture/text_focus_probe.h"
#include "host/file_services.h"
#include "host/host_system.h"
#include "host/input/virtual_pad.h"
#include "host/port_mapper.h"
#include "host/screen_source.h"
#include "host/sound_source.h"

namespace pelmar {

// What one session works with on this PC.
struct PeerServices {
  std::unique_ptr<HostSystem> system = make_windows_system(make_agent_input_relay());
  std::unique_ptr<PadBus> pads = make_vigem_bus();
  std::unique_ptr<ScreenSource> screen = std::make_unique<ScreenSource>();
  std::unique_ptr<SoundSource> sound = std::make_unique<SoundSource>();
  std::unique_ptr<FileServices> files = std::make_unique<FileServices>();
  // Empty for UI Automation.
  TextFocusProbe::Probe textFocusProbe;
  // Empty where no ports are to be mapped.
  std::function<std::unique_ptr<PortMapper>()> makePortMapper;
};

}  // namespace pelmar
