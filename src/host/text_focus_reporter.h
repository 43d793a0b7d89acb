#pragma once

#include <functional>
#include <memory>

#include "host/channel_set.h"
#include "host/input/input_injector.h"

namespace pelmar {

class ScreenSource;

// Finds out, on a thread of its own, whether a text field has the keyboard focus.
class TextFocusFinder {
 public:
  struct Query {
    // Where the viewer clicked, in desktop pixels.
    std::optional<POINT> point;
    bool regionsWanted = false;
  };

  struct Anchor {
    // In desktop pixels.
    double x = 0;
    double y = 0;
    // It is the caret's place, and not just the field's.
    bool isCaret = false;
  };

  struct Finding {
    bool textInputFocused = false;
    std::optional<Anchor> anchor;
  };

  using Report = std::function<void(std::uint64_t requestID, const Finding&)>;
  using Factory = std::function<std::unique_ptr<TextFocusFinder>(Report)>;

  virtual ~TextFocusFinder() = default;
  virtual void request(std::uint64_t requestID, const Query& query) = 0;
  virtual void cancel() = 0;
};

// Tells a touch viewer when to bring up its keyboard, and what to keep in view. Peer thread only.
class TextFocusReporter {
 public:
  TextFocusReporter(const SessionView& session, ChannelSet& channels, InputInjector& injector,
                    const ScreenSource& screen, std::shared_ptr<TaskQueue> tasks,
                    TextFocusFinder::Factory makeFinder);

  // After each input message that was injected.
  void queryTextFocus(const Json& payload, Lane lane);
  void cancelTextFocus();
  // Joins the finder's thread.
  void stop() { finder_.reset(); }

 private:
  bool mayReport() const { return session_.allowed.control && session_.screen.isShowing(); }
  void report(std::uint64_t requestID, const TextFocusFinder::Finding& finding);
  Json region(const TextFocusFinder::Anchor& anchor, const RECT& target) const;

  SessionView session_;
  ChannelSet& channels_;
  InputInjector& injector_;
  const ScreenSource& screen_;
  const std::shared_ptr<TaskQueue> tasks_;
  const TextFocusFinder::Factory makeFinder_;

  std::unique_ptr<TextFocusFinder> finder_;
  // Of the only query whose answer is still wanted.
  std::uint64_t requestID_ = 0;
  std::string epoch_;
  bool hintsAccepted_ = false;
  bool regionsAccepted_ = false;
};

}  // namespace pelmar
