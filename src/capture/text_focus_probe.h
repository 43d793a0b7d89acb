#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

namespace pelmar {

struct TextFocusQuery {
  // Where the viewer tapped, in desktop pixels, if `hasPoint`.
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool hasPoint = false;
  bool wantsAnchor = false;
};

struct TextFocusSnapshot {
  // The focused element was found and could be read.
  bool known = false;
  // It takes text now.
  bool editable = false;
  // The anchor is the caret's and not the whole field's.
  bool hasCaretBounds = false;
  // The middle of the lower edge, in desktop pixels.
  double anchorX = 0;
  double anchorY = 0;
  bool hasAnchor = false;
};

// Finds out on a thread of its own whether the keyboard focus is in a text field, so that a viewer
// can raise its on-screen keyboard. Any thread may ask.
class TextFocusProbe {
 public:
  using Report = std::function<void(std::uint64_t requestId, const TextFocusSnapshot&)>;
  using Probe = std::function<TextFocusSnapshot(const TextFocusQuery&)>;

  // Both run on the probe's thread. Without `probe`, UI Automation is asked.
  explicit TextFocusProbe(Report report, Probe probe = {});
  ~TextFocusProbe();

  // Only the newest request is answered.
  void request(std::uint64_t requestId, const TextFocusQuery& query);
  void cancel();

 private:
  struct Request {
    std::uint64_t id = 0;
    std::uint64_t generation = 0;
    TextFocusQuery query;
  };

  void run_text_focus_probe();
  std::optional<Request> nextRequest();
  std::optional<TextFocusSnapshot> answer(const Request& request, const Probe& probe);

  const Report report_;
  const Probe probe_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<Request> pending_;
  std::uint64_t generation_ = 0;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace pelmar
