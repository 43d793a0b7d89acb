#include "capture/text_focus_probe.h"

#include <array>
#include <span>
#include <utility>

#include "base/clock.h"
#include "base/com.h"
#include "base/error.h"
#include "capture/focus_automation.h"

namespace pelmar {
namespace {

// A program needs a moment to move the focus after a tap, and some need several.
constexpr std::array kPauses{Milliseconds(140), Milliseconds(210), Milliseconds(350)};

}  // namespace

TextFocusProbe::TextFocusProbe(Report report, Probe probe)
    : report_(std::move(report)),
      probe_(std::move(probe)),
      thread_([this] { ignore_failure([this] { run_text_focus_probe(); }); }) {}

TextFocusProbe::~TextFocusProbe() {
  {
    const std::scoped_lock lock(mutex_);
    stopping_ = true;
  }
  cancel();
  thread_.join();
}

void TextFocusProbe::request(std::uint64_t requestId, const TextFocusQuery& query) {
  const std::scoped_lock lock(mutex_);
  if (stopping_) return;
  pending_ = Request{requestId, ++generation_, query};
  changed_.notify_one();
}

void TextFocusProbe::cancel() {
  const std::scoped_lock lock(mutex_);
  ++generation_;
  pending_.reset();
  changed_.notify_one();
}

void TextFocusProbe::run_text_focus_probe() {
  const ComApartment apartment;
  FocusAutomation automation;
  const Probe probe = probe_ ? probe_ : std::bind_front(&FocusAutomation::probe, &automation);
  while (const auto request = nextRequest()) {
    if (const auto snapshot = answer(*request, probe)) {
      ignore_failure([&] { report_(request->id, *snapshot); });
    }
  }
}

std::optional<TextFocusProbe::Request> TextFocusProbe::nextRequest() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return stopping_ || pending_; });
  return stopping_ ? std::nullopt : std::exchange(pending_, std::nullopt);
}

// Empty when the request was overtaken.
std::optional<TextFocusSnapshot> TextFocusProbe::answer(const Request& request,
                                                        const Probe& probe) {
  const auto overtaken = [&] { return stopping_ || generation_ != request.generation; };
  TextFocusSnapshot snapshot;
  std::unique_lock lock(mutex_);
  for (const auto pause : std::span(kPauses).first(request.query.hasPoint ? kPauses.size() : 1)) {
    if (changed_.wait_for(lock, pause, overtaken)) break;
    lock.unlock();
    if (!ignore_failure([&] { snapshot = probe(request.query); })) snapshot = {};
    lock.lock();
    if (snapshot.known && snapshot.editable) break;
  }
  return overtaken() ? std::nullopt : std::optional(snapshot);
}

}  // namespace pelmar
