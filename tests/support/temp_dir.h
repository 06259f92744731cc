// Temporary directories for tests: each made fresh, and removed with everything in it when the
// object goes away, so a test leaves nothing behind even when it fails or returns early.
//
// Thread-safety: a TempDir's path may be read from any thread; it is made and removed on one.
#ifndef COBBLE_TESTS_SUPPORT_TEMP_DIR_H_
#define COBBLE_TESTS_SUPPORT_TEMP_DIR_H_

#include <string>
#include <string_view>

namespace cobble::testsupport {

class TempDir {
 public:
  // A new directory (mode 0700) named `prefix` and six random characters, in `parent`: by
  // default $TMPDIR, or /tmp when that is unset or empty. Pass "/tmp" where Unix socket paths
  // below it must stay short (a socket address holds 107 bytes of path). Aborts when the
  // directory cannot be made: no test can go on without it.
  explicit TempDir(std::string_view prefix = "cobble-test-", std::string parent = "");
  // Removes the directory and everything below it (RemoveAll).
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + name.
  std::string Join(std::string_view name) const;

 private:
  std::string path_;
};

// Removes `path` and everything below it, as `rm -rf` would; nothing to do when it is gone.
// Entries that vanish meanwhile (a child process still shutting down removes its own files) do
// not stop it. Returns false when something is left.
bool RemoveAll(const std::string& path);

}  // namespace cobble::testsupport

#endif  // COBBLE_TESTS_SUPPORT_TEMP_DIR_H_
