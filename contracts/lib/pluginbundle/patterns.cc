/*
 * Compiles the bundle patterns on the first call of Patterns, aborts if one is malformed, and
 * returns the same object from then on.
 */
#include "contracts/lib/pluginbundle/patterns.h"

#include <cstdio>
#include <cstdlib>

namespace cobble::pluginbundle {
namespace {

void MustCompile(const RE2& re) {
  if (re.ok()) return;
  std::fprintf(stderr, "pluginbundle: pattern %s: %s\n", re.pattern().c_str(), re.error().c_str());
  std::abort();
}

const BundlePatterns* Compile() {
  auto* p = new BundlePatterns;  // lives for the whole process
  // A pattern added to BundlePatterns must be listed here too, or its errors go unchecked.
  for (const RE2* re : {&p->dns_label, &p->version, &p->sha256, &p->short_label}) {
    MustCompile(*re);
  }
  return p;
}

}  // namespace

const BundlePatterns& Patterns() {
  static const BundlePatterns* const patterns = Compile();
  return *patterns;
}

}  // namespace cobble::pluginbundle
