// File-path and file helpers. Paths are cleaned lexically the way Unix path tools of the
// usual kind do it, so that paths built here and the paths named in error texts read the same
// way everywhere in the program.
//
// Thread-safety: pure functions.
#ifndef COBBLE_CLI_SDK_HERE_PLATFORM_PATH_H_
#define COBBLE_CLI_SDK_HERE_PLATFORM_PATH_H_

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace cobble::platform {

// The shortest lexically equal path: repeated slashes folded, "." elements dropped, ".."
// elements resolved against the element before them (and dropped at the root). "" becomes ".".
std::string CleanPath(std::string_view path);

// The non-empty elements joined with "/" and cleaned; "" when every element is empty.
std::string JoinPath(const std::vector<std::string_view>& elems);

// Reads the whole file. Fails with a PathError: "open <path>: no such file or directory",
// "read <path>: is a directory", ...
Result<std::string> ReadFile(const std::string& path);

// The most ReadSmallFile reads: far above any state, account list or key file the app writes.
inline constexpr size_t kMaxSmallFile = 1 << 20;

// Reads the whole of a small regular file that another program may have put in place (the
// desktop app's files, the account state, the machine keys). A symbolic link is followed,
// but only to a regular file: a directory fails with "read <path>: is a directory" (EISDIR),
// anything else (a device, a FIFO, a socket) with "read <path>: not a regular file", and a
// file over `max_bytes` with "read <path>: file too large" (EFBIG), all without reading it
// and without blocking. Other failures are the PathError of ReadFile.
Result<std::string> ReadSmallFile(const std::string& path, size_t max_bytes = kMaxSmallFile);

// Creates `path` and any missing parents with permission bits `mode` (less the umask). An
// existing directory is accepted unchanged. Fails with a PathError ("mkdir <path>: ...") naming
// the element that could not be made or that exists and is not a directory.
Error MkdirAll(const std::string& path, unsigned mode);

}  // namespace cobble::platform

#endif  // COBBLE_CLI_SDK_HERE_PLATFORM_PATH_H_
