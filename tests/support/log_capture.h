// LogCapture: a Logger whose lines a test reads back. Every level down to debug is kept, each
// line as the text sink writes it (with its newline).
//
// Thread-safety: the logger may be used from any thread, and so may the readers.
#ifndef COBBLE_TESTS_SUPPORT_LOG_CAPTURE_H_
#define COBBLE_TESTS_SUPPORT_LOG_CAPTURE_H_

#include <string>
#include <vector>

#include "base/log.h"
#include "base/mutex.h"
#include "base/time.h"

namespace cobble::testsupport {

class LogCapture {
 public:
  // A logger writing into this capture, which must outlive it.
  log::Logger Logger();

  std::vector<std::string> Lines() const;
  // Every line, one after another.
  std::string All() const;
  // How many lines contain `needle`.
  int Count(const std::string& needle) const;
  // The lines that contain every one of `needles`.
  std::vector<std::string> With(const std::vector<std::string>& needles) const;
  // Waits until some line contains `needle`, or `patience` passed (false).
  bool WaitFor(const std::string& needle, Duration patience = 30 * kSecond) const;

 private:
  mutable Mutex mu_;
  mutable CondVar cv_;
  std::vector<std::string> lines_ GUARDED_BY(mu_);
};

}  // namespace cobble::testsupport

#endif  // COBBLE_TESTS_SUPPORT_LOG_CAPTURE_H_
