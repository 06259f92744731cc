// The regular expressions of plugin bundle validation, compiled once for the whole process.
// Every pattern is anchored and so matches the whole text (RE2::PartialMatch or FullMatch).
//
// Thread-safety: Patterns() may be called from any thread; the first call compiles them all
// and every later call returns the same objects, which are safe to match concurrently. A
// program calls it once at start so that the compilation happens there.
#ifndef COBBLE_CONTRACTS_LIB_PLUGINBUNDLE_PATTERNS_H_
#define COBBLE_CONTRACTS_LIB_PLUGINBUNDLE_PATTERNS_H_

#include <re2/re2.h>

namespace cobble::pluginbundle {

struct BundlePatterns {
  // A DNS label: 1 to 63 of a-z, 0-9 and -, neither starting nor ending with -.
  RE2 dns_label{R"(^[a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?$)"};
  // A Semantic Versioning 2.0 version without a leading "v": 1.2.0, 1.2.0-rc.1+build.5.
  RE2 version{
      R"(^(0|[1-9][0-9]*)\.(0|[1-9][0-9]*)\.(0|[1-9][0-9]*))"
      R"((-((0|[1-9][0-9]*|[0-9]*[a-zA-Z-][0-9a-zA-Z-]*)(\.(0|[1-9][0-9]*|[0-9]*[a-zA-Z-][0-9a-zA-Z-]*))*))?)"
      R"((\+[0-9a-zA-Z-]+(\.[0-9a-zA-Z-]+)*)?$)"};
  // The text form of a SHA-256 digest: 64 lower-case hexadecimal digits.
  RE2 sha256{R"(^[0-9a-f]{64}$)"};
  // A short label: 1 to 32 of a-z, 0-9 and -, neither starting nor ending with -.
  RE2 short_label{R"(^[a-z0-9]([a-z0-9-]{0,30}[a-z0-9])?$)"};
};

// The compiled patterns. A pattern that fails to compile is a broken invariant and aborts the
// process at the first call.
const BundlePatterns& Patterns();

}  // namespace cobble::pluginbundle

#endif  // COBBLE_CONTRACTS_LIB_PLUGINBUNDLE_PATTERNS_H_
