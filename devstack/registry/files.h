// Small file helpers of the devstack registry.
//
// Thread-safety: pure functions; concurrent writers of one path end with one complete file.
#ifndef COBBLE_DEVSTACK_REGISTRY_FILES_H_
#define COBBLE_DEVSTACK_REGISTRY_FILES_H_

#include <string>
#include <string_view>

#include "base/error.h"

namespace cobble::devstack {

// Writes `data` to a temporary file beside `path` with permission bits `mode`, flushes it to
// disk and renames it over `path`, so readers see the old file or the whole new one. The
// directory must exist. Fails with a PathError naming the step that failed; no temporary file
// is left behind.
Error WriteFileAtomic(const std::string& path, std::string_view data, unsigned mode);

}  // namespace cobble::devstack

#endif  // COBBLE_DEVSTACK_REGISTRY_FILES_H_
