// English messages for plugin manifest validation: the printer turns what the JSON-Schema
// validator reports into one plain sentence per violation, naming where in the manifest it is.
//
// Thread-safety: English() may be called from any thread; the printer is immutable.
#ifndef COBBLE_CONTRACTS_LIB_PLUGINMANIFEST_MESSAGES_H_
#define COBBLE_CONTRACTS_LIB_PLUGINMANIFEST_MESSAGES_H_

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace cobble::pluginmanifest {

// One way a manifest breaks its schema.
struct Violation {
  // JSON Pointer to the offending value: "/apps/0/port"; "" for the whole manifest.
  std::string location;
  // What is wrong, in English: "must be at least 1", "missing required key \"port\"".
  std::string message;

  // "at /apps/0/port: must be at least 1"; the whole manifest is "at /".
  std::string Text() const;

  friend bool operator==(const Violation&, const Violation&) = default;
};

// A failure as the validator reports it: the keys and array indexes leading from the
// manifest's root to the value, and the validator's own description.
struct Failure {
  std::vector<std::string> path;
  std::string description;
};

class Printer {
 public:
  Printer();
  ~Printer();
  Printer(const Printer&) = delete;
  Printer& operator=(const Printer&) = delete;

  // The violations that `failures` (reported on `document`) stand for, in order and without
  // repeats. Failures that only sum up others found further inside are left out; a
  // description the printer does not know is kept as it stands.
  std::vector<Violation> Print(const nlohmann::json& document,
                               const std::vector<Failure>& failures) const;

  // The texts of `violations`, one a line, without a final newline.
  static std::string Join(const std::vector<Violation>& violations);

 private:
  struct Rules;
  std::unique_ptr<const Rules> rules_;
};

// The English printer, made on the first call and kept for the process.
const Printer& English();

}  // namespace cobble::pluginmanifest

#endif  // COBBLE_CONTRACTS_LIB_PLUGINMANIFEST_MESSAGES_H_
