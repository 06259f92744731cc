#include "tests/support/temp_dir.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace cobble::testsupport {

TempDir::TempDir(std::string_view prefix, std::string parent) {
  if (parent.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    parent = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  }
  std::string tmpl = parent + "/" + std::string(prefix) + "XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) {
    std::fprintf(stderr, "mkdtemp %s: %s\n", tmpl.c_str(), std::strerror(errno));
    std::abort();
  }
  path_ = tmpl;
}

TempDir::~TempDir() { RemoveAll(path_); }

std::string TempDir::Join(std::string_view name) const { return path_ + "/" + std::string(name); }

bool RemoveAll(const std::string& path) {
  // remove_all gives up at the first entry it fails to remove, and an entry someone else removed
  // between its listing and its removal counts as one: so go again. Ten rounds are far more than
  // a process shutting down can cause.
  for (int round = 0; round < 10; ++round) {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    if (!std::filesystem::exists(std::filesystem::symlink_status(path, ec))) return true;
  }
  return false;
}

}  // namespace cobble::testsupport
