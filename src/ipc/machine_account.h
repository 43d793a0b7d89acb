#pragma once

#include <string>

#include "base/handles.h"
#include "base/paths.h"

// Where an enrolled user's account lives, so that the logon-screen instance can reach it. Each
// function reports failure by an empty result.
namespace pelmar {

enum class CreateFolder { no, yes };

// <ProgramData>\Pelmar\Accounts. A link, or a folder that an ordinary user made, is never used.
Path accounts_folder(CreateFolder create);

Path machine_account_path(const std::wstring& sid, CreateFolder create);

// Whose machine account this process uses: its user's, or at the logon screen the relay owner's.
std::wstring machine_account_owner();

// Creates or empties a file that only its owner at High integrity and the system can open.
Handle machine_account_file(const Path& path);

}  // namespace pelmar
