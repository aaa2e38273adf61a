// Files: bounded reads, writes with a mode, and atomic replacement (temporary file beside the
// target, then rename) for files that must survive a crash. Error texts follow the form
// "open /etc/x: no such file or directory".
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

#include "core/error.h"

namespace kavro::fs {

// Identity of "no such file or directory" failures; test with err.Is(ErrNotExist()).
const Error& ErrNotExist();
inline bool IsNotExist(const Error& e) { return e.Is(ErrNotExist()); }

constexpr size_t kMaxFileBytes = 4 << 20;

// Reads a whole file; files larger than max_bytes are refused ("read PATH: file exceeds N bytes").
Result<std::string> ReadFile(const std::string& path, size_t max_bytes = kMaxFileBytes);

// Creates or truncates path with mode (for a new file) and writes data, flushed to disk.
// The mode is also applied to an existing file.
Error WriteFile(const std::string& path, std::string_view data, mode_t mode);

// rename(2) with the error "rename OLD NEW: cause".
Error Rename(const std::string& from, const std::string& to);

// WriteFile to path + ".tmp", then Rename over path.
Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode);

// mkdir -p with mode for the directories it creates; "mkdir PATH: cause".
Error MkdirAll(const std::string& path, mode_t mode);

bool Exists(const std::string& path);
bool IsFile(const std::string& path);  // exists and is not a directory
Error Remove(const std::string& path);  // a missing file is not an error

std::string Dir(const std::string& path);   // "/a/b/c" -> "/a/b", "c" -> "."
std::string Base(const std::string& path);  // "/a/b/c" -> "c"

}  // namespace kavro::fs
