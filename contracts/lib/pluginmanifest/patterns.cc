/*
 * Builds one pattern set on the first call of Patterns(), checks its members before any match can
 * use them, and returns that same set ever after.
 */
#include "contracts/lib/pluginmanifest/patterns.h"

#include <cstdio>
#include <cstdlib>

namespace cobble::pluginmanifest {
namespace {

void MustCompile(const RE2& re) {
  // RE2 does not throw on a bad pattern; it only records the error.
  if (re.ok()) return;
  std::fprintf(stderr, "pluginmanifest: pattern %s: %s\n", re.pattern().c_str(),
               re.error().c_str());
  std::abort();
}

const ManifestPatterns* Compile() {
  auto* p = new ManifestPatterns;  // lives for the whole process
  // A pattern missing from this list is never checked.
  for (const RE2* re : {&p->any_reference, &p->input_reference, &p->whole_input_reference,
                        &p->dns_label, &p->quantity}) {
    MustCompile(*re);
  }
  return p;
}

}  // namespace

const ManifestPatterns& Patterns() {
  static const ManifestPatterns* const patterns = Compile();
  return *patterns;
}

}  // namespace cobble::pluginmanifest
