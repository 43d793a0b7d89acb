#pragma once

#include <functional>
#include <memory>

#include "host/file_services.h"
#include "host/host_system.h"
#include "host/input/virtual_pad.h"
#include "host/port_mapper.h"
#include "host/screen_source.h"
#include "host/sound_source.h"
#include "host/text_focus_reporter.h"

namespace pelmar {

// What one session works with on this PC. The two factories may be empty.
struct PeerServices {
  std::unique_ptr<HostSystem> system = make_windows_system(nullptr);
  std::unique_ptr<PadBus> pads = make_vigem_bus();
  std::unique_ptr<ScreenSource> screen = std::make_unique<ScreenSource>();
  std::unique_ptr<SoundSource> sound = std::make_unique<SoundSource>();
  std::unique_ptr<FileServices> files = std::make_unique<FileServices>();
  TextFocusFinder::Factory makeTextFocusFinder;
  std::function<std::unique_ptr<PortMapper>()> makePortMapper;
};

}  // namespace pelmar
