/*
 * Stores what a logger writes in one vector under a mutex, so tests can search it while other
 * threads still log. Each new line wakes the waiters. Searches work on a copy taken by Lines,
 * except WaitFor, which scans in place under the lock.
 */
#include "tests/support/log_capture.h"

#include <chrono>
#include <string_view>

namespace cobble::testsupport {
namespace {

// An empty list of needles matches each line.
bool HasAll(const std::string& line, const std::vector<std::string>& needles) {
  for (const std::string& n : needles) {
    if (line.find(n) == std::string::npos) return false;
  }
  return true;
}

}  // namespace

log::Logger LogCapture::Logger() {
  return log::Logger::TextTo(
      [this](std::string_view line) {
        MutexLock lock(mu_);
        lines_.emplace_back(line);
        cv_.SignalAll();
      },
      log::Level::kDebug);
}

std::vector<std::string> LogCapture::Lines() const {
  MutexLock lock(mu_);
  return lines_;
}

std::string LogCapture::All() const {
  std::string all;
  for (const std::string& line : Lines()) all += line;
  return all;
}

int LogCapture::Count(const std::string& needle) const {
  int n = 0;
  for (const std::string& line : Lines()) n += line.find(needle) != std::string::npos;
  return n;
}

std::vector<std::string> LogCapture::With(const std::vector<std::string>& needles) const {
  std::vector<std::string> found;
  for (const std::string& line : Lines()) {
    if (HasAll(line, needles)) found.push_back(line);
  }
  return found;
}

bool LogCapture::WaitFor(const std::string& needle, Duration patience) const {
  // Fixed once, so wake-ups for unrelated lines do not extend the wait.
  const auto until = std::chrono::steady_clock::now() + patience;
  MutexLock lock(mu_);
  for (;;) {
    for (const std::string& line : lines_) {
      if (line.find(needle) != std::string::npos) return true;
    }
    // Scanning and starting to wait happen under one lock, so no line can slip in unnoticed
    // between them.
    if (!cv_.WaitUntil(mu_, until)) break;
  }
  for (const std::string& line : lines_) {  // a line may have come with the time-out
    if (line.find(needle) != std::string::npos) return true;
  }
  return false;
}

}  // namespace cobble::testsupport
