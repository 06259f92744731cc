// "desktop.json", the desktop app's account list, read to choose the account of a run. The
// input is a --server value (its length in the first byte, at most 31) and the file's bytes.
// Reading and choosing must never crash, whatever the file holds.
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "clients/cmd/cobble-ssh/cmd.h"

namespace {

// One directory for the whole run; each input replaces its "desktop.json".
const std::string& StateDir() {
  static const std::string dir = [] {
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/cobble-fuzz-desktop-XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    return tmpl;
  }();
  return dir;
}

std::string FilePath() { return StateDir() + "/desktop.json"; }

void RemoveStateDir() {
  std::remove(FilePath().c_str());
  rmdir(StateDir().c_str());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  StateDir();
  std::atexit(RemoveStateDir);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t server_len = std::min<size_t>(data[0] % 32, size - 1);
  std::string server(reinterpret_cast<const char*>(data + 1), server_len);
  std::string_view file(reinterpret_cast<const char*>(data + 1 + server_len),
                        size - 1 - server_len);
  FILE* f = std::fopen(FilePath().c_str(), "wb");
  if (f == nullptr) std::abort();
  if (std::fwrite(file.data(), 1, file.size(), f) != file.size()) std::abort();
  std::fclose(f);
  cobble::cobblessh::pickAccount(StateDir(), server).err().Ignore();
  return 0;
}
