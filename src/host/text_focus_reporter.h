#pragma once

#include <memory>
#include <optional>

#include "capture/text_focus_probe.h"
#include "host/channel_set.h"
#include "host/input/input_injector.h"

namespace pelmar {

class ScreenSource;

// Tells a touch viewer when to bring up its keyboard, and what to keep in view. Peer thread only.
class TextFocusReporter {
 public:
  TextFocusReporter(const SessionView& session, ChannelSet& channels, InputInjector& injector,
                    const ScreenSource& screen, std::shared_ptr<TaskQueue> tasks,
                    TextFocusProbe::Probe look);

  // After each input message that was injected.
  void queryTextFocus(const Json& payload, Lane lane);
  void cancelTextFocus();
  // Joins the probe's thread.
  void stop() { probe_.reset(); }

 private:
  bool mayReport() const { return session_.allowed.control && session_.screen.isShowing(); }
  void report(std::uint64_t requestID, const TextFocusSnapshot& snapshot);
  Json region(const TextFocusSnapshot& snapshot, const RECT& target) const;

  SessionView session_;
  ChannelSet& channels_;
  InputInjector& injector_;
  const ScreenSource& screen_;
  const std::shared_ptr<TaskQueue> tasks_;
  const TextFocusProbe::Probe look_;

  std::optional<TextFocusProbe> probe_;
  // Of the only query whose answer is still wanted.
  std::uint64_t requestID_ = 0;
  std::string epoch_;
  bool hintsAccepted_ = false;
  bool regionsAccepted_ = false;
};

}  // namespace pelmar
