/*
 * Compiles the pattern inside a function-local static, which C++ initialises a single time even
 * when first calls race, and aborts with RE2's message on stderr if compilation failed.
 */
#include "cli-sdk/here/pluginhost/patterns.h"

#include <cstdio>
#include <cstdlib>

namespace cobble::pluginhost {
namespace {

const HostPatterns* Compile() {
  auto* p = new HostPatterns;  // lives for the whole process
  if (!p->dns_label.ok()) {
    std::fprintf(stderr, "pluginhost: pattern %s: %s\n", p->dns_label.pattern().c_str(),
                 p->dns_label.error().c_str());
    std::abort();
  }
  return p;
}

}  // namespace

const HostPatterns& Patterns() {
  static const HostPatterns* const patterns = Compile();
  return *patterns;
}

}  // namespace cobble::pluginhost
