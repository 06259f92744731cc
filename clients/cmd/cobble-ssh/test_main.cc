// Test entry for the front end's tests. The proxy's copy of standard input is a task nothing
// waits for, exactly as in the program, so some of those tasks are still blocked in a read when
// the tests end. The program leaves with _exit for that reason (no static destructors running
// under a live task); the tests leave the same way.
#include <cstdio>
#include <cstdlib>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  int rc = RUN_ALL_TESTS();
  std::fflush(nullptr);
  std::_Exit(rc);
}
