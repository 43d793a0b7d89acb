#pragma once

#include <memory>

#include "host/file_services.h"

namespace pelmar {

// The file channel of a session, served from the user's receive folder.
std::unique_ptr<FileServices> make_windows_file_services();

}  // namespace pelmar
