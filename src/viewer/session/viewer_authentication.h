#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "base/clock.h"
#include "protocol/signal_envelope.h"

namespace pelmar {

// The empty text is valid.
bool valid_viewer_name(std::string_view name);

// JSON inside a signal. Throws "Viewer packet nesting exceeds bound", or a JsonError.
Json viewer_json(ByteSpan bytes);

// What a Mac host's signed document brought.
struct HostDocument {
  // False for a document of another session, which changes nothing.
  bool related = false;
  Json hello;
  std::vector<Signal> signals;
  // Empty, "account_auth_failed" or "assistance_declined".
  std::string rejection;
};

// Who the two ends of an outbound session are. Signs and numbers the viewer's signals, and verifies
// and orders the host's. A check that fails changes nothing. Thread-safe.
class ViewerAuthentication {
 public:
  enum class Platform { windows = 0, mac = 1 };

  // `hostKey` is in base64. A Mac reached by its code has the code's room, 32 hexadecimal digits.
  ViewerAuthentication(const KeyPair& ownKeys, std::string_view hostKey, std::string_view sessionId,
                       const std::string& name, Json helloOptions,
                       Platform platform = Platform::windows, std::string codeRoom = {});

  const std::string& sessionId() const { return sessionId_; }
  bool isMac() const { return platform_ == Platform::mac; }
  std::string hostKeyId() const { return key_id_of(hostKey_); }

  // The hello is repeated until the host has signalled, and while its desktop is blocked.
  bool helloDue() const;
  Json helloMessage() const;
  void acceptHostHello(const Json& message);

  // Puts the first video request of a Mac host into the hello: only ("initialBrim", "brim-start"),
  // before the hello went out.
  void sendInitialOffer(std::string_view member, std::string_view kind, const Json& payload);

  // A Mac host's `SignedHostDocument`: "PSM1:" and the base64 of its signed envelope. `now` is
  // the service time in Unix seconds at which it arrived. The signals are those not yet delivered.
  HostDocument openHostDocument(std::string_view document, std::int64_t now);
  // The viewer's own document for a Mac host (a `DirectEnvelope`), with its signals so far,
  // expiring at `expiresAt`.
  std::string signDocument(const Json& messages, std::int64_t expiresAt, std::int64_t now);

  // `deliver` sees the messages in the order of their numbers, whichever threads send.
  void sendSignal(const Signal& signal, const std::function<void(const Json&)>& deliver);
  // The signals that are due now, in order, without the notice of a blocked desktop.
  std::vector<Signal> acceptSignal(const Json& message, TimePoint now);
  // Throws once closed, or once a missing signal is overdue.
  void checkSignalOrder(TimePoint now) const;

  // Throws unless the host has proved who it is.
  void markConnected();
  // Wipes the private key.
  void close();

  bool hostSignalsReady() const;
  // Whether the viewer's own hello has the member as true.
  bool offers(std::string_view member) const;
  bool wasConnected() const;
  bool hostDesktopBlocked() const;
  std::string hostName() const;
  // Whether both hellos have the member as 1.
  bool capabilityAgreed(std::string_view name) const;

 private:
  void requireOpen() const;
  void requireOrderInTime(TimePoint now) const;
  bool agreed(std::string_view name) const;
  void checkHostHello(const Json& hello) const;
  OpenedSignal openHostSignal(const Json& signedSignal) const;
  bool isDesktopBlockedNotice(const OpenedSignal& opened) const;

  const Platform platform_;
  const std::string sessionId_;
  const std::string ownNonce_;
  const std::string codeRoom_;
  const PublicKey hostKey_;

  // Taken before `stateLock_`.
  std::mutex sendLock_;
  mutable std::mutex stateLock_;
  KeyPair ownKeys_;
  Json ownHello_;
  // Null until the host is verified.
  Json hostHello_;
  bool hostSignalReceived_ = false;
  bool desktopBlocked_ = false;
  bool connected_ = false;
  bool closed_ = false;
  // The hello or the first direct document has gone out.
  mutable bool helloIssued_ = false;
  // Unix seconds; set by the viewer's first document, raised by the host's.
  std::int64_t documentExpiry_ = 0;
  std::uint64_t outboundSequence_ = 0;
  std::uint64_t deliveredSequence_ = 0;
  std::map<std::uint64_t, OpenedSignal> reorderBuffer_;
  std::size_t bufferedBytes_ = 0;
  TimePoint waitingSince_;
};

}  // namespace pelmar
