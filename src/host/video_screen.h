#pragma once

#include <memory>

#include "host/screen_source.h"
#include "video/screen/display_services.h"

namespace pelmar {

// This PC's own screen: a ScreenSession, joined to the peer's session.
std::unique_ptr<ScreenSource> make_video_screen(
    std::shared_ptr<DisplayServices> displays = std::make_shared<DisplayServices>());

}  // namespace pelmar
