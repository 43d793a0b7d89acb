#pragma once

#include <memory>
#include <mutex>

#include "viewer/session/viewer_authentication.h"

namespace pelmar {

// The viewer's side of a Mac host's direct room: every signed signal it has written, and the
// signed document that carries them with its hello. Thread-safe; taken before the
// authentication's lock.
class ViewerMacDocument {
 public:
  // Throws "Missing direct document owner" unless the authentication is a Mac host's.
  explicit ViewerMacDocument(std::shared_ptr<ViewerAuthentication> owner);

  // One outgoing message {"signed":{"_0":{"body","signature"}}} of this session.
  void recordOutgoing(const Json& message);
  // The document to post at service time `now`, in Unix seconds. Signed anew only when the
  // history or the lifetime changed.
  std::string currentDocument(std::int64_t now);

  // Once the session has been live, the lifetime is renewed and the history trimmed.
  void markEstablished();
  // For good: the history and the document are dropped.
  void close();

  std::size_t historySize() const;

 private:
  const std::shared_ptr<ViewerAuthentication> owner_;
  mutable std::mutex lock_;
  Json messages_ = Json::array();
  std::string document_;
  std::uint64_t generation_ = 1;
  std::uint64_t builtGeneration_ = 0;
  std::uint64_t lastSequence_ = 0;
  std::int64_t expiresAt_ = 0;
  bool established_ = false;
  bool closed_ = false;
};

}  // namespace pelmar
