#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

namespace pelmar {

// Where the session, the loopback capture and the speaker isolation meet: whether the viewer
// wants the PC's speakers silenced, which output is being captured, and how isolation went. Any
// thread; no operation calls out while holding the lock.
class AudioOutputControl {
 public:
  struct Snapshot {
    bool wanted = false;
    std::uint64_t generation = 0;
    std::string outputIdentity;
  };
  struct Status {
    bool available = false;
    bool active = false;
    std::string word;
  };

  void setWanted(bool wanted);
  // UTF-8 endpoint identifier of the captured output; empty while nothing is captured.
  void setOutputIdentity(const std::string& identity);
  // Isolation is still wanted for this generation, and some output is being captured.
  bool wantedFor(std::uint64_t generation) const;
  Snapshot snapshot() const;

  void setStatus(bool available, bool active, std::string word);
  Status status() const;

 private:
  mutable std::mutex mutex_;
  bool wanted_ = false;
  // Grows whenever `wanted_` or the identity changes, so that an isolation attempt can tell that
  // the request it serves is gone.
  std::uint64_t generation_ = 0;
  std::string outputIdentity_;
  Status status_;
};

}  // namespace pelmar

namespace pelmar {

// An endpoint identifier in the UTF-8 form that the control and the journal keep: 1 to 2,048
// bytes. Throw "Output identity size", "Output identity conversion" or "Invalid output identity".
constexpr std::size_t kMaxOutputIdentityBytes = 2'048;

std::string output_identity_utf8(std::wstring_view identity);
std::wstring output_identity_wide(std::string_view identity);

}  // namespace pelmar
