// The regular expressions of plugin manifest validation, compiled once for the whole process.
// A pattern is searched for in the text (RE2::PartialMatch); the anchored ones match the whole
// text.
//
// Thread-safety: Patterns() may be called from any thread; the first call compiles them all
// and every later call returns the same objects, which are safe to match concurrently. A
// program calls it once at start so that the compilation happens there.
#ifndef COBBLE_CONTRACTS_LIB_PLUGINMANIFEST_PATTERNS_H_
#define COBBLE_CONTRACTS_LIB_PLUGINMANIFEST_PATTERNS_H_

#include <re2/re2.h>

namespace cobble::pluginmanifest {

struct ManifestPatterns {
  // Any "${...}" reference; group 1 is the text between the braces.
  RE2 any_reference{R"(\$\{([^}]*)\})"};
  // The inside of an input reference, "inputs.<name>"; group 1 is the input's name.
  RE2 input_reference{R"(^inputs\.([a-z][a-z0-9_]{0,62})$)"};
  // A text that is exactly one input reference, "${inputs.<name>}"; group 1 is the name.
  RE2 whole_input_reference{R"(^\$\{inputs\.([a-z][a-z0-9_]{0,62})\}$)"};
  // A DNS label: 1 to 63 of a-z, 0-9 and -, neither starting nor ending with -.
  RE2 dns_label{R"(^[a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?$)"};
  // A memory quantity; group 1 is the number of units, group 2 the suffix (may be empty).
  RE2 quantity{R"(^([1-9][0-9]*)(K|M|G|T|Ki|Mi|Gi|Ti)?$)"};
};

// The compiled patterns. A pattern that fails to compile is a broken invariant and aborts the
// process at the first call.
const ManifestPatterns& Patterns();

}  // namespace cobble::pluginmanifest

#endif  // COBBLE_CONTRACTS_LIB_PLUGINMANIFEST_PATTERNS_H_
