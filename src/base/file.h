#pragma once

#include <cstdint>

#include "base/bytes.h"
#include "base/handles.h"
#include "base/paths.h"

// Whole-file operations. Failures are WindowsOperationError.
namespace pelmar {

// Creates or empties a file for writing; others may read it meanwhile.
Handle create_file(const Path& path);

void write_all(const Handle& file, ByteSpan contents);

// From the current position to the end. More than `maxBytes` fails with ERROR_FILE_TOO_LARGE.
Bytes read_all(const Handle& file, std::size_t maxBytes);
Bytes read_file(const Path& path, std::size_t maxBytes);

// Leaves either the old contents or the new ones, also after a crash or a power cut.
void replace_file(const Path& target, ByteSpan contents, std::wstring_view suffix = L".tmp");

// Appends to a log, creating it and its folder. A log of `restartAtBytes` or more is emptied first.
void append_to_log(const Path& path, std::string_view text, std::uint64_t restartAtBytes);

}  // namespace pelmar
