// CHECK for fuzz targets: a broken promise of the code under test aborts with the condition
// and a note, so libFuzzer keeps the input that shows it.
#ifndef COBBLE_FUZZ_CHECK_H_
#define COBBLE_FUZZ_CHECK_H_

#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(cond, note)                                                                     \
  do {                                                                                             \
    if (!(cond)) {                                                                                 \
      std::fprintf(stderr, "%s:%d: FUZZ_CHECK(%s) failed: %s\n", __FILE__, __LINE__, #cond, note); \
      std::abort();                                                                                \
    }                                                                                              \
  } while (0)

#endif  // COBBLE_FUZZ_CHECK_H_
