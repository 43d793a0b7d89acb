#pragma once

#include "host/file_services.h"
#include "host/screen_source.h"
#include "host/sound_source.h"

// The JSON in which a session describes itself. Nothing here changes anything.
namespace pelmar {

// What the session's services say about themselves at this moment.
struct ServiceFacts {
  FileRights files;
  SoundState sound;
  CurtainState curtain;
  bool nativeGamepad = false;
  bool pen = false;
};

Json permissionsJson(const SessionView& session, const FileRights& files);

// The payload of "ready".
Json hostCapabilities(const SessionView& session, const ServiceFacts& facts,
                      const StreamInfo& stream, const ScreenChoices& choices);

// The payload of "fileStatus".
Json file_status(const SessionView& session, const FileRights& files,
                 const ScreenProgress& progress, bool locked, bool channelReady);

// For the window on this PC.
Json status_document(const SessionView& session, const ServiceFacts& facts,
                     const std::optional<StreamInfo>& stream);

}  // namespace pelmar
