#include "video/screen/capture_lifetime.h"

#include <atomic>
#include <stdexcept>
#include <utility>

namespace pelmar {
namespace {

constexpr int kMaxLifetimes = 3;

std::atomic<int> liveCaptureLifetimes = 0;
std::atomic<int> endedCaptureLifetimes = 0;

}  // namespace

CaptureLifetime::CaptureLifetime() {
  if (liveCaptureLifetimes++ < kMaxLifetimes) return;
  --liveCaptureLifetimes;
  throw std::runtime_error("GPU capture cleanup capacity exhausted");
}

CaptureLifetime::~CaptureLifetime() {
  if (ended_) --endedCaptureLifetimes;
  --liveCaptureLifetimes;
}

void CaptureLifetime::end() {
  const std::scoped_lock lock(lock_);
  silent_ = true;
  if (!std::exchange(ended_, true)) ++endedCaptureLifetimes;
}

void CaptureLifetime::silence() {
  const std::scoped_lock lock(lock_);
  silent_ = true;
}

bool CaptureLifetime::anyEnded() { return endedCaptureLifetimes > 0; }

}  // namespace pelmar
