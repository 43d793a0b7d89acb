#pragma once

#include <string>

#include "base/handles.h"
#include "base/paths.h"
#include "transport/account_record.h"

namespace pelmar {

// This PC's identity and sign-in, in one DPAPI-protected file: in the user's profile or, once the
// PC is enrolled for its lock screen, under ProgramData. One process holds it at a time, and what
// is in memory is what is on disk, but for a change made with `changeUnsaved`. Account thread
// only.
class AccountStore {
 public:
  // Opens the store, or makes one with a new identity. A file that cannot be read stays as it is.
  AccountStore();

  const AccountRecord& record() const { return record_; }
  std::string deviceId() const { return key_id_of(record_.deviceKeys.publicKey); }
  bool hasCredential() const { return record_.credential.is_object(); }
  // Empty without a credential.
  std::string userId() const { return json_string(record_.credential, "userId").value_or(""); }

  // Replaces the record. After a failure both the file and the record are as before.
  void save(const AccountRecord& record);

  template <typename Change>
  void change(Change apply) {
    AccountRecord record = record_;
    apply(record);
    save(record);
  }

  // Changes the record in memory alone; the file keeps the older value until the next save. For
  // a value whose older copy costs no more than a second look after a restart, so that the
  // change cannot fail.
  template <typename Change>
  void changeUnsaved(Change apply) {
    AccountRecord record = record_;
    apply(record);
    record_ = std::move(record);
  }

  // The viewers that a connection code lets in without asking.
  bool trustsCodeViewer(const std::string& viewerKey) const;
  void rememberCodeViewer(const std::string& viewerKey);
  void forgetCodeViewers();

  void moveToMachineStore();

 private:
  struct Location {
    Path path;
    bool machine = false;
    Handle lock;
    // The user file that was chosen over the machine's, held so that nobody swaps it until it is
    // read.
    Handle chosenFile;
  };

  static Location locate();
  static void write(const Location& location, const AccountRecord& record);

  Location location_;
  AccountRecord record_;
};

}  // namespace pelmar
