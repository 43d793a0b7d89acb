#pragma once

#include <optional>

#include "base/bytes.h"

// Secrets at rest. Neither call ever prompts; after a failure GetLastError has the reason.
namespace pelmar {

enum class ProtectionScope { user, machine };

std::optional<Bytes> protect_data(ByteSpan plain, const wchar_t* description, ByteSpan entropy = {},
                                  ProtectionScope scope = ProtectionScope::user);

// Windows' copy of the plain text is wiped; wiping the result is up to the caller.
std::optional<Bytes> unprotect_data(ByteSpan sealed, ByteSpan entropy = {});

}  // namespace pelmar
