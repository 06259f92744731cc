/*
 * Replaces a file through a uniquely named sibling; `err` keeps the first failure, and once it is
 * set the later steps are skipped, except for the close and the unlink.
 */
#include "devstack/registry/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace cobble::devstack {

Error WriteFileAtomic(const std::string& path, std::string_view data, unsigned mode) {
  std::string tmp = path + ".tmp-XXXXXX";
  int fd = mkstemp(tmp.data());
  if (fd < 0) return PathError::From("create", tmp, errno);
  Error err;
  // mkstemp creates the file for its owner only, so a wider `mode` such as 0644 has to be set
  // here; fchmod is not subject to the umask.
  if (fchmod(fd, mode) != 0) err = PathError::From("chmod", tmp, errno);
  size_t done = 0;
  while (!err && done < data.size()) {
    ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) err = PathError::From("write", tmp, errno);
    if (n > 0) done += static_cast<size_t>(n);
  }
  if (!err && fsync(fd) != 0) err = PathError::From("sync", tmp, errno);
  if (close(fd) != 0 && !err) err = PathError::From("close", tmp, errno);
  if (!err && rename(tmp.c_str(), path.c_str()) != 0) err = PathError::From("rename", tmp, errno);
  if (err) unlink(tmp.c_str());
  return err;
}

}  // namespace cobble::devstack
