#include "cli-sdk/here/platform/path.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>

namespace cobble::platform {

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view elem = path.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(elem);  // a relative path may climb above its start
      }
      continue;
    }
    out.push_back(elem);
  }
  std::string result = rooted ? "/" : "";
  for (size_t k = 0; k < out.size(); ++k) {
    if (k > 0) result += '/';
    result += out[k];
  }
  return result.empty() ? "." : result;
}

std::string JoinPath(const std::vector<std::string_view>& elems) {
  std::string joined;
  for (std::string_view e : elems) {
    if (e.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += e;
  }
  return joined.empty() ? "" : CleanPath(joined);
}

namespace {

// Reads `fd` to its end and closes it; more than `max_bytes` is an error (the file grew since it
// was looked at).
Result<std::string> readToEnd(int fd, const std::string& path, size_t max_bytes) {
  std::string data;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return PathError::From("read", path, err);
    }
    if (n == 0) break;
    if (data.size() + static_cast<size_t>(n) > max_bytes) {
      ::close(fd);
      return PathError::From("read", path, EFBIG);
    }
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

}  // namespace

Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return PathError::From("open", path, errno);
  return readToEnd(fd, path, SIZE_MAX);
}

namespace {

// Fails unless `st` describes a regular file of at most `max_bytes`.
Error CheckSmallFile(const std::string& path, const struct stat& st, size_t max_bytes) {
  if (S_ISDIR(st.st_mode)) return PathError::From("read", path, EISDIR);
  if (!S_ISREG(st.st_mode)) return Error::New("read " + path + ": not a regular file");
  if (static_cast<uint64_t>(st.st_size) > max_bytes) return PathError::From("read", path, EFBIG);
  return Error();
}

}  // namespace

Result<std::string> ReadSmallFile(const std::string& path, size_t max_bytes) {
  // Looked at before the open, so that no device is ever opened; and again on the open file,
  // which is what is read, in case the path changed in between. O_NONBLOCK keeps an open of a
  // FIFO that appeared meanwhile from waiting for a writer.
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) RETURN_IF_ERROR(CheckSmallFile(path, st, max_bytes));
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return PathError::From("open", path, errno);
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return PathError::From("stat", path, err);
  }
  if (Error err = CheckSmallFile(path, st, max_bytes)) {
    ::close(fd);
    return err;
  }
  return readToEnd(fd, path, max_bytes);
}

Error MkdirAll(const std::string& path, unsigned mode) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Error();
    return PathError::From("mkdir", path, ENOTDIR);
  }
  // Make the parent first, then this element; a parent that appears meanwhile is fine.
  std::string clean = CleanPath(path);
  size_t slash = clean.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    RETURN_IF_ERROR(MkdirAll(clean.substr(0, slash), mode));
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    int err = errno;
    // Another process may have made it between the stat and the mkdir.
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Error();
    return PathError::From("mkdir", path, err);
  }
  return Error();
}

}  // namespace cobble::platform
