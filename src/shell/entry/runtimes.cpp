#include "shell/entry/runtimes.h"

#include <winsock2.h>

#include <mfapi.h>

#include <utility>

#include "base/check.h"
#include "rtc_base/ssl_adapter.h"

namespace pelmar {

Winsock::Winsock() {
  WSADATA data{};
  started_ = WSAStartup(MAKEWORD(2, 2), &data) == 0;
}

Winsock::~Winsock() { stop(); }

void Winsock::stop() {
  if (std::exchange(started_, false)) WSACleanup();
}

MediaRuntime::MediaRuntime() {
  check_hr(MFStartup(MF_VERSION, MFSTARTUP_FULL), "Media Foundation");
  webrtc::InitializeSSL();
}

MediaRuntime::~MediaRuntime() {
  webrtc::CleanupSSL();
  MFShutdown();
}

}  // namespace pelmar
