#include "capture/audio_output_control.h"

#include <stdexcept>

#include "base/unicode.h"

namespace pelmar {

void AudioOutputControl::setWanted(bool wanted) {
  const std::scoped_lock lock(mutex_);
  if (wanted == wanted_) return;
  ++generation_;
  wanted_ = wanted;
}

void AudioOutputControl::setOutputIdentity(const std::string& identity) {
  const std::scoped_lock lock(mutex_);
  if (identity == outputIdentity_) return;
  outputIdentity_ = identity;
  ++generation_;
}

bool AudioOutputControl::wantedFor(std::uint64_t generation) const {
  const std::scoped_lock lock(mutex_);
  return wanted_ && generation_ == generation && !outputIdentity_.empty();
}

AudioOutputControl::Snapshot AudioOutputControl::snapshot() const {
  const std::scoped_lock lock(mutex_);
  return {wanted_, generation_, outputIdentity_};
}

void AudioOutputControl::setStatus(bool available, bool active, std::string word) {
  const std::scoped_lock lock(mutex_);
  status_ = {available, active, std::move(word)};
}

AudioOutputControl::Status AudioOutputControl::status() const {
  const std::scoped_lock lock(mutex_);
  return status_;
}

}  // namespace pelmar

namespace pelmar {

std::string output_identity_utf8(std::wstring_view identity) {
  std::string text = wide_to_utf8_or_empty(identity);
  if (text.empty() && !identity.empty()) throw std::runtime_error("Output identity conversion");
  // The limits count the terminator, as the Windows conversion does.
  if (text.size() + 1 < 2 || text.size() + 1 > kMaxOutputIdentityBytes + 1) {
    throw std::runtime_error("Output identity size");
  }
  return text;
}

std::wstring output_identity_wide(std::string_view identity) {
  if (identity.empty() || identity.size() > kMaxOutputIdentityBytes ||
      identity.find('\0') != std::string_view::npos) {
    throw std::runtime_error("Invalid output identity");
  }
  std::wstring wide = utf8_to_wide_or_empty(identity);
  if (wide.empty()) throw std::runtime_error("Output identity conversion");
  return wide;
}

}  // namespace pelmar
