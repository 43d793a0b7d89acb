/*
 * Holds the last state the host reported and answers what the viewer may show and do with it. The
 * take functions store screen descriptions, streams, pointers, permissions and file status, and
 * drop the pending requests when the screen they were made for is gone. The queries combine these:
 * a screen counts when the host is not limited to files, and permissions sent separately replace
 * those in the description.
 */
#include "viewer/session/host_view.h"

#include "base/error.h"
#include "protocol/channel_message.h"

namespace pelmar {
namespace {

constexpr std::size_t kMaxPointerBytes = 24'000;

bool succeeded(const Json& reply) {
  return reply.at("result") == "matched" || reply.at("result") == "restored";
}

}  // namespace

void HostView::takeStream(const Json& stream, std::uint64_t restart) {
  stream_ = stream;
  videoRestart_ = restart;
  forgetPointer();
}

// A pointer that arrives on the wrong channel, without a screen or over the size bound is ignored,
// and the previous one stays. The message must have at least one member, as front() is read
// unchecked.
void HostView::takePointer(std::string_view label, bool macHost, const Json& message) {
  if (label != kPointerLabel && (!macHost || label != kControlLabel)) return;
  const Json* pointer = json_member(message.front(), "_0");
  if (!recovery_.filesOnly() && !description_.is_null() && pointer && pointer->is_object() &&
      dump_json(*pointer).size() <= kMaxPointerBytes) {
    pointer_ = *pointer;
  }
}

void HostView::takeReady(const Json& description) {
  // Another epoch drops the requests made for the old geometry. With no earlier description there
  // is nothing to compare, and the requests stay.
  if (!description_.is_null() &&
      description_.at("geometry").at("epoch") != description.at("geometry").at("epoch")) {
    requests_.clear();
  }
  description_ = description;
  descriptionReceivedMs_ = unix_milliseconds();
  awaitsScreen_ = false;
}

void HostView::takePermissions(const Json& permissions) {
  const std::optional<std::uint64_t> sequence = json_unsigned(permissions, "sequence");
  require(normalized_id(permissions, "sessionID") == sessionId_ && sequence,
          "Invalid remote permission scope");
  // The stored sequence starts at 0, so a first message numbered 0 is ignored too. After 7, a 5 is
  // skipped before its values are looked at.
  if (*sequence <= permissionsSequence_) return;
  // Every value is checked before anything is stored, so a throw leaves the earlier permissions in
  // force.
  for (const char* name : kCapabilityNames) {
    require(permissions.at("capabilities").at(name).is_boolean(),
            "Invalid remote permission value");
  }
  permissionsSequence_ = *sequence;
  permissions_ = permissions;
}

void HostView::takeDisplayConfiguration(const Json& reply) {
  description_ = reply.at("ready");
  descriptionReceivedMs_ = unix_milliseconds();
  awaitsScreen_ = false;
  // The result goes in before clear(), which would otherwise remove the request that it answers.
  requests_.applyConfigurationResult(reply, succeeded(reply));
  requests_.clear();
}

void HostView::takeConfigurationResult(const Json& reply) {
  requests_.applyConfigurationResult(reply, reply.at("status") == "unchanged" && succeeded(reply));
}

bool HostView::takeFileStatus(const Json& status, bool fileSessionsAgreed) {
  if (fileSessionsAgreed && status.value("sessionID", "") != sessionId_) return false;
  // Read before the status is applied, so that true is returned on the change to files only and
  // not on repeats.
  const bool wasFilesOnly = recovery_.filesOnly();
  recovery_.takeFileStatus(status, fileSessionsAgreed);
  if (wasFilesOnly || !recovery_.filesOnly()) return false;
  // A second rebuild before the first one's screen was described still awaits a screen.
  awaitsScreen_ = awaitsScreen_ || !description_.is_null();
  // Must follow the line above, which still needs the old description.
  description_ = stream_ = nullptr;
  requests_.clear();
  return true;
}

// Throws when both are null, so callers first make sure that there is a description.
const Json& HostView::capabilities() const {
  return (permissions_.is_null() ? description_ : permissions_).at("capabilities");
}

Json HostView::matchedScreen() const {
  if (recovery_.filesOnly() || description_.is_null() || stream_.is_null() ||
      description_.at("videoTrackID") != stream_.at("trackID")) {
    return nullptr;
  }
  Json screen = description_;
  screen["capabilities"] = capabilities();
  return screen;
}

bool HostView::showsScreen() const {
  return !recovery_.filesOnly() && !description_.is_null() &&
         json_bool(description_, "screenLocked") != true;
}

// Once permissions have arrived, the clipboard must be granted as well as the right itself. Before
// that, no grants can narrow the answer.
bool HostView::keepsFileRight(std::string_view right) const {
  if (!awaitsScreen_ || recovery_.locked()) return false;
  // A screen the host stopped for good, or that its user stopped, may never come back.
  if (recovery_.filesOnly() && !recovery_.rebuilding()) return false;
  if (right == "fileRead" && !recovery_.readAllowed()) return false;
  if (permissions_.is_null()) return true;
  const Json& granted = permissions_.at("capabilities");
  return json_bool(granted, "clipboard") == true && json_bool(granted, right) == true;
}

bool HostView::allows(std::string_view capability) const {
  return showsScreen() && json_bool(capabilities(), capability) == true;
}

}  // namespace pelmar
